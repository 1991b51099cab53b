// The required dependencies that are not there, checked once per mount with the wizard's catalogue
// (the one every restart checks too): a screen's own loading, logged as background work.
import { useEffect, useState } from 'react';
import { SETUP_DEPENDENCIES, checkAllSetupDependencies, type DependencyRow } from '../lib/deps';
import { background } from '../lib/log';

const NOT_READY = ['missing', 'outdated', 'error'];

export function useMissingDependencies(logTag: string) {
  const [missing, setMissing] = useState<DependencyRow[]>([]);
  const [checked, setChecked] = useState(false);
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const rows = await checkAllSetupDependencies(SETUP_DEPENDENCIES, background);
        if (live) setMissing(rows.filter((r) => r.required && NOT_READY.includes(r.status)));
      } catch (e) {
        background.error(`${logTag} 检测依赖状态失败:`, e);
      }
      if (live) setChecked(true);
    })();
    return () => {
      live = false;
    };
  }, [logTag]);
  return { missing, checked };
}
