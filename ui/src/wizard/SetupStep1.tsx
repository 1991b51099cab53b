// Wizard step 1: the three local ports and the workspace directory.
import { useEffect, useRef, useState } from 'react';
import { Button, Form, FormItem, Input, NumberInput, message } from '../kit';
import { getAuthState, logout } from '../lib/auth';
import type { Log } from '../lib/log';
import { isAbsolutePath, normalizePath } from '../lib/paths';
import { getStep1Config, saveStep1Config, selectDirectory } from '../lib/store';
import { DEFAULT_PORTS } from '../lib/storeKeys';
import { useServiceSettings } from '../hooks/useServiceSettings';

export const NOTICE_MS = 1500;

type PortKey = keyof typeof DEFAULT_PORTS;

const PORT_FIELDS: { key: PortKey; label: string }[] = [
  { key: 'agentPort', label: 'Agent' },
  { key: 'fileServerPort', label: '文件服务' },
  { key: 'proxyPort', label: '代理' },
];

type Fields = Record<PortKey, number | null> & { workspaceDir: string };

function portError(v: number | null): string | null {
  if (v === null) return '请输入';
  return Number.isInteger(v) && v >= 1 && v <= 65535 ? null : '1-65535';
}

export function validateStep1(f: Fields): Record<string, string | null> {
  const ws = f.workspaceDir;
  return {
    agentPort: portError(f.agentPort),
    fileServerPort: portError(f.fileServerPort),
    proxyPort: portError(f.proxyPort),
    workspaceDir: !ws.trim()
      ? '请选择工作区目录'
      : isAbsolutePath(ws)
        ? null
        : '请输入有效的绝对路径（如 /path/to/dir 或 C:\\path\\to\\dir）',
  };
}

/** `onComplete` moves the wizard on; the submission awaits it. */
export function SetupStep1({ onComplete }: { onComplete: (log: Log) => unknown }) {
  const [form, setForm] = useState<Fields>({ ...DEFAULT_PORTS, workspaceDir: '' });
  const [notice, setNotice] = useState<{ kind: 'info' | 'error'; text: string } | null>(null);
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  const [browsing, setBrowsing] = useState(false);
  const [saving, setSaving] = useState(false);
  const noticeTimer = useRef<ReturnType<typeof setTimeout>>();

  useServiceSettings(setForm);
  useEffect(() => () => clearTimeout(noticeTimer.current), []);

  const show = (kind: 'info' | 'error', text: string) => {
    clearTimeout(noticeTimer.current);
    setNotice({ kind, text });
    noticeTimer.current = setTimeout(() => setNotice(null), NOTICE_MS);
  };

  const set = (patch: Partial<Fields>) => setForm((f) => ({ ...f, ...patch }));

  const browse = async (log: Log) => {
    setBrowsing(true);
    const dir = await selectDirectory(log);
    setBrowsing(false);
    if (dir) {
      set({ workspaceDir: dir });
      show('info', '已选择目录');
    }
  };

  const submit = async (log: Log) => {
    const errs = validateStep1(form);
    setErrors(errs);
    const first = Object.values(errs).find(Boolean);
    if (first) return show('error', first);
    setSaving(true);
    try {
      const stored = await getStep1Config();
      await saveStep1Config({
        agentPort: form.agentPort!,
        fileServerPort: form.fileServerPort!,
        proxyPort: form.proxyPort!,
        workspaceDir: form.workspaceDir,
        serverHost: stored.serverHost,
      }, log);
    } catch {
      setSaving(false);
      message.error({ content: '保存配置失败', by: log });
      return;
    }
    try {
      if ((await getAuthState()).isLoggedIn) await logout(log);
    } catch {
      // signing out here is best effort
    }
    setSaving(false);
    await onComplete(log);
  };

  return (
    <Form className="setup-step1" onSubmit={submit}>
      <div className="page-title">基础设置</div>
      <div className="step-notice" style={{ minHeight: 20, fontSize: 12, color: notice?.kind === 'error' ? '#dc2626' : '#2563eb' }} data-notice-kind={notice?.kind}>
        {notice?.text}
      </div>
      <div className="section" style={{ marginTop: 8 }}>
        <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', marginBottom: 8 }}>
          <span className="section-title">端口配置</span>
          <Button
            type="link"
            size="small"
            onClick={() => {
              set({ ...DEFAULT_PORTS });
              show('info', '已恢复默认端口');
            }}
          >
            恢复默认
          </Button>
        </div>
        <div style={{ display: 'grid', gridTemplateColumns: 'repeat(3, minmax(0, 1fr))', gap: 12 }}>
          {PORT_FIELDS.map((p) => (
            <FormItem key={p.key} label={p.label} error={errors[p.key]}>
              <NumberInput name={p.key} min={1} max={65535} value={form[p.key]} placeholder={String(DEFAULT_PORTS[p.key])} onChange={(v) => set({ [p.key]: v } as Partial<Fields>)} />
            </FormItem>
          ))}
        </div>
      </div>
      <FormItem label="工作区目录" error={errors.workspaceDir}>
        <Input
          name="workspaceDir"
          value={form.workspaceDir}
          onChange={(v) => set({ workspaceDir: v })}
          placeholder="选择本地目录..."
          onBlur={() => {
            const n = normalizePath(form.workspaceDir);
            if (n !== form.workspaceDir) set({ workspaceDir: n });
          }}
          onPaste={(text) => {
            set({ workspaceDir: normalizePath(text) });
            return true;
          }}
          suffix={
            <Button type="link" size="small" loading={browsing} onClick={browse}>
              浏览...
            </Button>
          }
        />
      </FormItem>
      <div style={{ display: 'flex', justifyContent: 'space-between', marginTop: 16 }}>
        <Button
          icon="swap"
          onClick={() => {
            setForm({ ...DEFAULT_PORTS, workspaceDir: '' });
            show('info', '已重置为默认值');
          }}
        >
          重置
        </Button>
        <Button type="primary" htmlType="submit" loading={saving}>
          下一步
        </Button>
      </div>
    </Form>
  );
}
