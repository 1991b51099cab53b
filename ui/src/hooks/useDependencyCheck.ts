// The required dependencies that are not there, checked once per mount with the wizard's catalogue
// (the one every restart checks too): a screen's own loading, logged as background work. A check
// that failed is not counted missing: its reason is answered apart.
import { useEffect, useState } from 'react';
import { errorText } from '../ipc';
import { SETUP_DEPENDENCIES, checkAllSetupDependencies, notReady, type DependencyRow } from '../lib/deps';
import { background } from '../lib/log';

export function useMissingDependencies(logTag: string) {
  const [missing, setMissing] = useState<DependencyRow[]>([]);
  const [unchecked, setUnchecked] = useState<string[]>([]);
  const [checked, setChecked] = useState(false);
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const rows = await checkAllSetupDependencies(SETUP_DEPENDENCIES, background);
        if (!live) return;
        const found = notReady(rows);
        setMissing(found.missing);
        setUnchecked(found.unchecked.map((r) => r.errorMessage || '检测失败'));
      } catch (e) {
        background.error(`${logTag} 检测依赖状态失败:`, e);
        if (live) setUnchecked([errorText(e) || '检测失败']);
      }
      if (live) setChecked(true);
    })();
    return () => {
      live = false;
    };
  }, [logTag]);
  return { missing, unchecked, checked };
}
