// The stored ports and workspace, read once when the form that shows them mounts.
import { useEffect, useRef, useState } from 'react';
import type { ServiceSettings } from '../lib/settings';
import { getStep1Config } from '../lib/store';

/** Calls `onLoad` with the stored values (the defaults when unreadable); true until then. */
export function useServiceSettings(onLoad: (s: ServiceSettings) => void): boolean {
  const [loading, setLoading] = useState(true);
  const apply = useRef(onLoad);
  apply.current = onLoad;
  useEffect(() => {
    let live = true;
    void getStep1Config().then((c) => {
      if (!live) return;
      apply.current({ agentPort: c.agentPort, proxyPort: c.proxyPort, fileServerPort: c.fileServerPort, workspaceDir: c.workspaceDir });
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, []);
  return loading;
}
