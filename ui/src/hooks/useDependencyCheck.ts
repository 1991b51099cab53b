// The required dependencies that are not there, checked once per mount with the wizard's catalogue
// (the one every restart checks too).
import { useEffect, useState } from 'react';
import { checkAllSetupDependencies, type DependencyRow } from '../lib/deps';

const NOT_READY = ['missing', 'outdated', 'error'];

export function useMissingDependencies(logTag: string) {
  const [missing, setMissing] = useState<DependencyRow[]>([]);
  const [checked, setChecked] = useState(false);
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const rows = await checkAllSetupDependencies();
        if (live) setMissing(rows.filter((r) => r.required && NOT_READY.includes(r.status)));
      } catch (e) {
        console.error(`${logTag} 检测依赖状态失败:`, e);
      }
      if (live) setChecked(true);
    })();
    return () => {
      live = false;
    };
  }, [logTag]);
  return { missing, checked };
}
