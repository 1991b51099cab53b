// A repeating timer that belongs to the component: it runs while `ms` is a number and the
// component is mounted, and never starts for a component that is gone (a state change that
// would start it does not happen after the unmount).
import { useEffect, useRef } from 'react';

export function useInterval(tick: () => void, ms: number | null) {
  const latest = useRef(tick);
  latest.current = tick;
  useEffect(() => {
    if (ms === null) return;
    const timer = setInterval(() => latest.current(), ms);
    return () => clearInterval(timer);
  }, [ms]);
}
