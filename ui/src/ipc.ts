// The one way the page talks to the backend: the bridge the shell injects before any script runs.
// invoke resolves with the JSON answer and rejects with the backend's plain error text; it takes
// only the commands of the command map, with their argument keys.
import type { AnswerOf, ArgsOf, Command, PlatformAnswer, UpdateInfo } from './commands';

export type { PlatformAnswer, UpdateInfo } from './commands';

export interface IpcEvent<T = unknown> {
  event: string;
  payload: T;
}

interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: IpcEvent) => void): number | Promise<number>;
  unlisten(event: string, id: number): void | Promise<void>;
}

declare global {
  interface Window {
    __MIREL_IPC__?: Bridge;
  }
}

const NO_BRIDGE = '桌面通信通道不可用';

function bridge(): Bridge {
  const b = window.__MIREL_IPC__;
  if (!b) throw NO_BRIDGE;
  return b;
}

// No arguments for a command without any; an optional object when every key is optional.
type CallArgs<K extends Command> = [keyof ArgsOf<K>] extends [never]
  ? []
  : Record<never, never> extends ArgsOf<K>
    ? [args?: ArgsOf<K>]
    : [args: ArgsOf<K>];

export async function invoke<K extends Command>(cmd: K, ...args: CallArgs<K>): Promise<AnswerOf<K>> {
  return (await bridge().invoke(cmd, (args[0] ?? {}) as Record<string, unknown>)) as AnswerOf<K>;
}

/** Registers a handler; the returned function removes it again. */
export async function listen<T = unknown>(event: string, handler: (e: IpcEvent<T>) => void): Promise<() => void> {
  const b = bridge();
  const id = await b.listen(event, handler as (e: IpcEvent) => void);
  return () => {
    void b.unlisten(event, id);
  };
}

/** Text of a failure, whether the backend rejected with a string or code threw an Error. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return String(e);
}

/** The message of a failure when it has one, else undefined (for "X or a fallback" texts). */
export function errorMessage(e: unknown): string | undefined {
  const t = errorText(e);
  return t && t !== 'undefined' && t !== '[object Object]' ? t : undefined;
}

// ---- plugin commands ----

export const app = {
  name: () => invoke('plugin:app|name'),
  version: () => invoke('plugin:app|version'),
};

export const store = {
  load: (path: string, options?: Record<string, unknown>) => invoke('plugin:store|load', options ? { path, options } : { path }),
  get: (rid: number, key: string) => invoke('plugin:store|get', { rid, key }),
  set: (rid: number, key: string, value: unknown) => invoke('plugin:store|set', { rid, key, value }),
  delete: (rid: number, key: string) => invoke('plugin:store|delete', { rid, key }),
  save: (rid: number) => invoke('plugin:store|save', { rid }),
};

export const secret = {
  get: (account: string) => invoke('plugin:secret|get', { account }),
  set: (account: string, value: string) => invoke('plugin:secret|set', { account, secret: value }),
  delete: (account: string) => invoke('plugin:secret|delete', { account }),
};

export const opener = {
  openUrl: (url: string) => invoke('plugin:opener|open_url', { url }),
};

export const processPlugin = {
  restart: () => invoke('plugin:process|restart'),
  exit: (code: number) => invoke('plugin:process|exit', { code }),
};

export type UpdaterProgress =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

export const updater = {
  check: (): Promise<UpdateInfo | null> => invoke('plugin:updater|check'),
  /** Downloads and installs the update found by the last check, reporting progress events. */
  async downloadAndInstall(onEvent: (e: UpdaterProgress) => void): Promise<void> {
    const stop = await listen<UpdaterProgress>('updater://progress', (e) => onEvent(e.payload));
    try {
      await invoke('plugin:updater|download_and_install');
    } finally {
      stop();
    }
  },
};

/** POST JSON to the platform through the backend (no page-side CORS, the backend's own limits). */
export const platform = {
  postJson: (baseUrl: string, path: string, body: unknown): Promise<PlatformAnswer> =>
    invoke('plugin:platform|post_json', { baseUrl, path, body }),
};
