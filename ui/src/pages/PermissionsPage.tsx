// The permissions page (macOS): the three key permissions, a grant button each, and a watch that
// notices the user's return from System Settings.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useInterval } from '../hooks/useInterval';
import { Alert, Button, Icon, Tag, message } from '../kit';
import { background, type Log } from '../lib/log';
import { KEY_PERMISSION_IDS, NO_SETTINGS_PANE, openFullDiskAccessPanel, permissionsService, type PermissionItem } from '../lib/permissions';

export const WATCH_INTERVAL_MS = 2000;
const REFRESH_DELAY_MS = 300;
const ICONS: Record<string, string> = { accessibility: 'api', screen_recording: 'safety', file_access: 'folder' };

/** Said when key permissions could not be checked (their rows read not granted). */
const checkFailureText = (failed: PermissionItem[]) => `检测权限失败: ${failed.map((i) => `${i.displayName}（${i.checkFailure}）`).join('；')}`;

const allGranted = (items: PermissionItem[]) =>
  KEY_PERMISSION_IDS.every((id) => items.find((i) => i.id === id)?.status === 'granted');

/** True once the permission's settings pane opened, one way or the other. */
async function openPane(id: string, log: Log): Promise<boolean> {
  if (id !== 'file_access') return permissionsService().openSystemSettings(id, log);
  await openFullDiskAccessPanel(log);
  return true;
}

export function PermissionsPage() {
  // the statuses shown, and whose check they come from: its failures are said as that check's
  const [shown, setShown] = useState<{ items: PermissionItem[]; by: Log }>({ items: [], by: background });
  const items = shown.items;
  const setItems = (list: PermissionItem[], by: Log) => setShown({ items: list, by });
  const [loading, setLoading] = useState(false);
  // The watch is on from a grant until all three are granted; its timer exists only while the page
  // does, so a grant that ends after the page is gone starts none. `watchOn` answers at once to
  // re-checks that overlap (timer and focus), so the toast shows once.
  const [watching, setWatching] = useState(false);
  const watchOn = useRef(false);
  const setWatch = (on: boolean) => {
    watchOn.current = on;
    setWatching(on);
  };

  // Run by the watch's timer and the window's focus: background work. The grant that started the
  // watch has ended by then; what a re-check could not check is said all the same (below the rows).
  const recheck = useCallback(async () => {
    try {
      const r = await permissionsService().checkAllPermissions(background);
      setItems(r.items, background);
      if (watchOn.current && allGranted(r.items)) {
        setWatch(false);
        message.success('所有关键权限已授权');
      }
    } catch (e) {
      background.error('[PermissionsPage] 检测权限变化失败:', e);
    }
  }, []);

  useEffect(() => {
    (async () => {
      setLoading(true);
      try {
        setItems((await permissionsService().checkAllPermissions(background)).items, background);
      } catch {
        message.error('加载权限数据失败');
        setItems([], background);
      }
      setLoading(false);
    })();
    const onFocus = () => void recheck();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [recheck]);
  useInterval(() => void recheck(), watching ? WATCH_INTERVAL_MS : null);

  const refresh = async (log: Log) => {
    await new Promise((r) => setTimeout(r, REFRESH_DELAY_MS));
    setItems((await permissionsService().checkAllPermissions(log)).items, log);
  };

  const grant = async (id: string, log: Log) => {
    const opened = await openPane(id, log).catch(() => false);
    // neither way opened the pane: the user is told to go there, and there is nothing to watch for
    if (!opened) return void message.error({ content: NO_SETTINGS_PANE, by: log });
    setWatch(true);
  };

  const keyItems = KEY_PERMISSION_IDS.map((id) => items.find((i) => i.id === id)).filter((i): i is PermissionItem => !!i);
  const granted = keyItems.filter((i) => i.status === 'granted').length;
  const unchecked = keyItems.filter((i) => i.checkFailure !== undefined);
  const all = granted === KEY_PERMISSION_IDS.length;

  return (
    <div className="permissions-page">
      <div className="page-header" style={{ marginBottom: 8 }}>
        <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
          <span className="page-title">系统权限</span>
          <span className="permissions-count">
            <Tag color={all ? 'green' : 'amber'}>{granted}/3</Tag>
          </span>
        </div>
        <Button size="small" icon="reload" loading={loading} onClick={refresh}>
          刷新
        </Button>
      </div>
      {all && (
        <div style={{ color: '#16a34a', fontSize: 12, display: 'flex', gap: 6, alignItems: 'center', marginBottom: 8 }}>
          <Icon name="check-circle" color="#16a34a" />
          所有关键权限已授权
        </div>
      )}
      <div style={{ border: '1px solid #e4e4e7', borderRadius: 8, overflow: 'hidden' }}>
        {keyItems.map((p) => {
          const ok = p.status === 'granted';
          return (
            <div key={p.id} className="permission-row" data-id={p.id} data-status={p.status} style={{ display: 'flex', alignItems: 'center', gap: 10, padding: '10px 12px', background: ok ? '#fff' : '#fffbeb', borderBottom: '1px solid #f4f4f5' }}>
              <span style={{ width: 28, height: 28, borderRadius: 6, display: 'inline-flex', alignItems: 'center', justifyContent: 'center', background: ok ? '#f0fdf4' : '#fef3c7' }}>
                <Icon name={ICONS[p.id]} color={ok ? '#16a34a' : '#ca8a04'} />
              </span>
              <div style={{ flex: 1, minWidth: 0 }}>
                <div style={{ fontSize: 13, fontWeight: 600 }}>{p.displayName}</div>
                <div style={{ fontSize: 11, color: '#71717a' }}>{p.description}</div>
              </div>
              {ok ? (
                <span style={{ color: '#16a34a', fontSize: 12 }}>已授权</span>
              ) : (
                <Button size="small" type="primary" icon="setting" onClick={(log) => grant(p.id, log)}>
                  授权
                </Button>
              )}
            </div>
          );
        })}
      </div>
      {unchecked.length > 0 && (
        <div className="permissions-unchecked" style={{ marginTop: 8 }}>
          <Alert type="warning" message={checkFailureText(unchecked)} by={shown.by} />
        </div>
      )}
      {!all && <div style={{ marginTop: 8, fontSize: 12, color: '#71717a' }}>点击「授权」后完成系统设置，返回应用后状态将自动更新</div>}
    </div>
  );
}
