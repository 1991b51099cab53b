// The one service list of the page: the header's badge and the client page both read it, and the
// backend's status events and the client page's polls both fill it.
import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import type { ServiceInfoDto } from '../commands';
import { errorText, listen } from '../ipc';
import { getServicesStatus, serviceRows, type ServiceRow } from '../lib/deps';
import { background, type Log } from '../lib/log';
import { useInterval } from './useInterval';

export type AppStatus = 'idle' | 'unknown' | 'starting' | 'running' | 'busy' | 'stopped' | 'error';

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
  /** A status query failed while nothing was known: no state may be claimed. */
  unknown: boolean;
}

let snapshot: Snapshot = { rows: null, unknown: false };
const subscribers = new Set<() => void>();

function set(next: Snapshot) {
  snapshot = next;
  subscribers.forEach((f) => f());
}
const publish = (rows: ServiceRow[]) => set({ rows, unknown: false });
// a list known before stays as it was: the failure is said beside it
const publishFailure = () => void (snapshot.rows === null && !snapshot.unknown && set({ rows: null, unknown: true }));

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

/** The header's status: idle until anything is known, unknown when the first query failed. */
export function useAppStatus(): AppStatus {
  const { rows, unknown } = useSyncExternalStore(subscribe, () => snapshot);
  if (rows === null) return unknown ? 'unknown' : 'idle';
  return statusFromServices(rows);
}

/**
 * The service list; with `pollMs` it is fetched at once and then every `pollMs` while the caller
 * is mounted (background work). `refresh` fetches once more (with the caller's Log) and answers
 * the failure's text, or null. A failed query keeps the list as it was (`known` stays as it was
 * too; before anything is known the header then says it does not know) and sets `failure` until
 * a query succeeds.
 */
export function useServiceStatus(pollMs?: number) {
  const { rows } = useSyncExternalStore(subscribe, () => snapshot);
  const [fetching, setFetching] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const refresh = useCallback(async (log: Log): Promise<string | null> => {
    setFetching(true);
    try {
      publish(await getServicesStatus(log));
      setFailure(null);
      return null;
    } catch (e) {
      const text = errorText(e);
      publishFailure();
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
