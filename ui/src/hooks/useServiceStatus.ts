// The one service list of the page: the header's badge and the client page both read it, and the
// backend's status events and the client page's polls both fill it.
import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import type { ServiceInfoDto } from '../commands';
import { errorText, listen } from '../ipc';
import { getServicesStatus, serviceRows, type ServiceRow } from '../lib/deps';
import { background, type Log } from '../lib/log';
import { useInterval } from './useInterval';

export type AppStatus = 'idle' | 'starting' | 'running' | 'busy' | 'stopped' | 'error';

/** Header status from a status list. A state "Error(...)" from the backend counts as an error. */
export function statusFromServices(list: { state?: string | null }[]): AppStatus {
  const states = list.map((s) => s.state ?? '');
  if (states.some((s) => s === 'Error' || s.startsWith('Error('))) return 'error';
  if (states.some((s) => s === 'Stopping' || s === 'Starting')) return 'starting';
  const running = states.filter((s) => s === 'Running').length;
  if (running > 0 && running === states.length) return 'running';
  if (running > 0) return 'busy';
  return 'stopped';
}

interface Snapshot {
  /** null until the first event or poll. */
  rows: ServiceRow[] | null;
}

let snapshot: Snapshot = { rows: null };
const subscribers = new Set<() => void>();

function publish(rows: ServiceRow[]) {
  snapshot = { rows };
  subscribers.forEach((f) => f());
}

function subscribe(f: () => void) {
  subscribers.add(f);
  return () => void subscribers.delete(f);
}

/** For the page's whole life: every status event replaces the list. */
export function useServiceEvents() {
  useEffect(() => {
    let live = true;
    let stop: (() => void) | undefined;
    listen<ServiceInfoDto[]>('service_status_change', (e) => {
      console.log('[App] 收到服务状态变化事件:', e.payload);
      publish(serviceRows(e.payload));
    }).then(
      (f) => (live ? (stop = f) : f()),
      (err) => background.error('[App] 注册服务状态监听失败:', err),
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);
}

/** The header's status: idle until anything is known. */
export function useAppStatus(): AppStatus {
  const { rows } = useSyncExternalStore(subscribe, () => snapshot);
  return rows === null ? 'idle' : statusFromServices(rows);
}

/**
 * The service list; with `pollMs` it is fetched at once and then every `pollMs` while the caller
 * is mounted (background work). `refresh` fetches once more for an action and answers the
 * failure's text, or null. A failed query keeps the list as it was (`known` stays as it was too)
 * and sets `failure` until a query succeeds.
 */
export function useServiceStatus(pollMs?: number) {
  const { rows } = useSyncExternalStore(subscribe, () => snapshot);
  const [fetching, setFetching] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const refresh = useCallback(async (log: Log = console): Promise<string | null> => {
    setFetching(true);
    try {
      publish(await getServicesStatus(log));
      setFailure(null);
      return null;
    } catch (e) {
      const text = errorText(e);
      setFailure(text);
      return text;
    } finally {
      setFetching(false);
    }
  }, []);
  useEffect(() => {
    if (pollMs) void refresh(background);
  }, [pollMs, refresh]);
  useInterval(() => void refresh(background), pollMs || null);
  return { services: rows ?? [], known: rows !== null, fetching, failure, refresh };
}
