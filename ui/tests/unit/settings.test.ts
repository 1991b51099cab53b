import { beforeEach, expect, test } from 'vitest';
import { actionLog } from '../../src/lib/log';
import { saveSettingsAndRestart } from '../../src/lib/settings';

// A bridge stand-in in Node: a store map and scripted answers, rejections as plain strings.
let store: Map<string, unknown>;
let calls: string[];
let restart: () => unknown;
let setFails: boolean;

beforeEach(() => {
  store = new Map();
  calls = [];
  restart = () => null;
  setFails = false;
  const answer = (cmd: string, args: Record<string, unknown>): unknown => {
    switch (cmd) {
      case 'plugin:store|load':
        return 1;
      case 'plugin:store|get':
        return [store.get(args.key as string) ?? null, store.has(args.key as string)];
      case 'plugin:store|set':
        if (setFails) throw 'disk full';
        store.set(args.key as string, args.value);
        return null;
      case 'services_restart_all':
        return restart();
      default:
        return args.packageName ? { installed: true } : { installed: true, meetsRequirement: true };
    }
  };
  (globalThis as { window?: unknown }).window = {
    __MIREL_IPC__: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        calls.push(cmd);
        return answer(cmd, args);
      },
      listen: async () => 1,
      unlisten: () => {},
    },
  };
});

const log = actionLog(1);
const values = { agentPort: 61001, proxyPort: 60002, fileServerPort: 60000, workspaceDir: '/ws' };

test('saved and restarted', async () => {
  expect(await saveSettingsAndRestart(values, log)).toEqual({ outcome: 'saved', text: '配置已保存，服务已重启' });
  expect(store.get('setup.agent_port')).toBe(61001);
  expect(store.get('setup.current_step')).toBe(2);
  expect(calls.indexOf('services_restart_all')).toBeGreaterThan(calls.lastIndexOf('plugin:store|set'));
});

test('a failed restart after a successful write says both', async () => {
  restart = () => {
    throw '配置缺失: auth.saved_key (客户端密钥)';
  };
  const r = await saveSettingsAndRestart(values, log);
  expect(r).toEqual({ outcome: 'restart-failed', text: '配置已保存，但服务重启失败: 配置缺失: auth.saved_key (客户端密钥)' });
  expect(store.get('setup.workspace_dir')).toBe('/ws');
});

test.each([
  ['a failed write', { ...values }, true],
  ['a fractional port', { ...values, agentPort: 60001.5 }, false],
  ['a port out of range', { ...values, fileServerPort: 70000 }, false],
])('%s: nothing restarted', async (_name, v, failWrite) => {
  setFails = failWrite;
  expect(await saveSettingsAndRestart(v, log)).toEqual({ outcome: 'save-failed', text: '保存配置失败' });
  expect(calls).not.toContain('services_restart_all');
  expect(store.size).toBe(0);
});
