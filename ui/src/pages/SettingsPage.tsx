// The settings page: ports and workspace (saved with a restart of every service), start at login,
// and the log directory.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../ipc';
import { Button, FormItem, Input, NumberInput, Spinner, Switch, message, modal } from '../kit';
import { openLogDirectory } from '../lib/browser';
import { background, type Log } from '../lib/log';
import { saveSettingsAndRestart } from '../lib/settings';
import { selectDirectory } from '../lib/store';
import { useServiceSettings } from '../hooks/useServiceSettings';

interface Fields {
  agentPort: number | null;
  proxyPort: number | null;
  fileServerPort: number | null;
  workspaceDir: string;
}
type FieldKey = keyof Fields;

const PORT_FIELDS: [FieldKey, string][] = [
  ['agentPort', 'Agent 端口'],
  ['proxyPort', '代理服务端口'],
  ['fileServerPort', '文件服务端口'],
];

function validate(f: Fields): Partial<Record<FieldKey, string>> {
  const errs: Partial<Record<FieldKey, string>> = {};
  for (const [k] of PORT_FIELDS) if (f[k] === null) errs[k] = '请输入端口';
  if (!f.workspaceDir) errs.workspaceDir = '请选择工作区目录';
  return errs;
}

export function SettingsPage() {
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [fields, setFields] = useState<Fields>({ agentPort: null, proxyPort: null, fileServerPort: null, workspaceDir: '' });
  const [last, setLast] = useState<Fields>(fields);
  const [errors, setErrors] = useState<Partial<Record<FieldKey, string>>>({});
  const [autoLaunch, setAutoLaunch] = useState(false);
  const [logDir, setLogDir] = useState('');
  // one number per editing session: a folder picked for a session that has ended is dropped, and
  // so is one answered once a save has taken the values (it could not join that save)
  const session = useRef(0);

  const loading = useServiceSettings((f) => {
    setFields(f);
    setLast(f);
  });

  useEffect(() => {
    invoke('autolaunch_get')
      .then((v) => setAutoLaunch(v === true))
      .catch((e) => background.error('获取开机自启动状态失败:', e));
    invoke('log_dir_get')
      .then((v) => setLogDir(typeof v === 'string' ? v : ''))
      .catch((e) => background.error('获取日志目录失败:', e));
  }, []);

  const set = (k: FieldKey, v: number | string | null) => setFields((f) => ({ ...f, [k]: v }));

  const cancel = () => {
    session.current++;
    setFields(last);
    setErrors({});
    setEditing(false);
  };

  const pickDir = async (log: Log) => {
    const mine = session.current;
    const dir = await selectDirectory(log);
    if (dir && mine === session.current) set('workspaceDir', dir);
  };

  // the dialog goes back to the button: it opens no second one while it is open
  const save = () => {
    const errs = validate(fields);
    setErrors(errs);
    if (Object.keys(errs).length) return;
    const values = { agentPort: fields.agentPort!, proxyPort: fields.proxyPort!, fileServerPort: fields.fileServerPort!, workspaceDir: fields.workspaceDir };
    // the save has taken its values: a folder pick still open can no longer join it
    session.current++;
    return modal.confirm({
      title: '保存配置',
      content: '保存后需要重启服务才能生效，确定保存吗？',
      okText: '保存并重启',
      cancelText: '取消',
      onOk: async (log) => {
        setSaving(true);
        try {
          const r = await saveSettingsAndRestart(values, log);
          if (r.outcome !== 'save-failed') {
            setLast(fields);
            setEditing(false);
          }
        } finally {
          setSaving(false);
        }
      },
    });
  };

  const toggleAutoLaunch = async (enabled: boolean, log: Log) => {
    try {
      await invoke('autolaunch_set', { enabled });
      setAutoLaunch(enabled);
      message.success({ content: enabled ? '已开启开机自启动' : '已关闭开机自启动', by: log });
    } catch (e) {
      log.error('设置开机自启动失败:', e);
      message.error({ content: '设置失败，请在系统设置中手动配置', by: log });
      setAutoLaunch(!enabled);
    }
  };

  if (loading) {
    return (
      <div style={{ textAlign: 'center', paddingTop: 48 }}>
        <Spinner size="small" />
      </div>
    );
  }

  const port = (k: FieldKey, label: string) => (
    <FormItem label={label} error={errors[k]}>
      <NumberInput name={k} min={1} max={65535} disabled={!editing} value={fields[k] as number | null} onChange={(v) => set(k, v)} />
    </FormItem>
  );

  return (
    <div className="settings-page">
      <div className="section">
        <div className="page-header" style={{ marginBottom: 8 }}>
          <span className="page-title">服务配置</span>
          {editing ? (
            <div style={{ display: 'flex', gap: 8 }}>
              <Button size="small" disabled={saving} onClick={cancel}>
                取消
              </Button>
              <Button size="small" type="primary" icon="save" loading={saving} onClick={save}>
                保存
              </Button>
            </div>
          ) : (
            <Button size="small" icon="edit" onClick={() => setEditing(true)}>
              编辑
            </Button>
          )}
        </div>
        <div className="settings-form" style={{ border: '1px solid #e4e4e7', borderRadius: 8, background: '#fff', padding: 16 }}>
          <div style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: '0 16px' }}>
            {port('agentPort', PORT_FIELDS[0][1])}
            <div />
            {port('proxyPort', PORT_FIELDS[1][1])}
            {port('fileServerPort', PORT_FIELDS[2][1])}
          </div>
          <FormItem label="工作区目录" error={errors.workspaceDir}>
            <Input
              name="workspaceDir"
              readOnly
              disabled={!editing}
              value={fields.workspaceDir}
              onChange={() => {}}
              placeholder="点击选择目录"
              suffix={
                editing ? (
                  <Button size="small" type="text" icon="folder" onClick={pickDir}>
                    选择
                  </Button>
                ) : undefined
              }
            />
          </FormItem>
          {!editing && <div style={{ fontSize: 12, color: '#a1a1aa' }}>修改配置后需要重启服务才能生效</div>}
        </div>
      </div>

      <div className="section">
        <div className="page-title" style={{ marginBottom: 8 }}>
          系统
        </div>
        <div style={{ border: '1px solid #e4e4e7', borderRadius: 8, background: '#fff' }}>
          <div className="settings-row autolaunch" style={{ display: 'flex', alignItems: 'center', padding: '10px 16px', borderBottom: '1px solid #f4f4f5' }}>
            <div style={{ flex: 1 }}>
              <div style={{ fontSize: 13 }}>开机自启动</div>
              <div style={{ fontSize: 11, color: '#71717a' }}>系统启动时自动运行</div>
            </div>
            <Switch size="small" checked={autoLaunch} onChange={toggleAutoLaunch} />
          </div>
          <div className="settings-row logdir" style={{ display: 'flex', alignItems: 'center', padding: '10px 16px' }}>
            <div style={{ flex: 1, minWidth: 0 }}>
              <div style={{ fontSize: 13 }}>日志目录</div>
              <div className="log-dir" style={{ fontSize: 11, color: '#71717a', fontFamily: 'ui-monospace, monospace', wordBreak: 'break-all' }}>
                {logDir || '加载中...'}
              </div>
            </div>
            <Button size="small" icon="folder" disabled={!logDir} onClick={openLogDirectory}>
              打开
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}
