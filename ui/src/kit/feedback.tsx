// Toasts and dialogs: module-level queues that any code can push to, rendered by one host each.
import { useSyncExternalStore, type ReactNode } from 'react';
import { Icon } from './icons';
import { Button } from './controls';

function createStore<T>(initial: T) {
  let value = initial;
  const subs = new Set<() => void>();
  return {
    get: () => value,
    set(next: T) {
      value = next;
      subs.forEach((f) => f());
    },
    subscribe(f: () => void) {
      subs.add(f);
      return () => subs.delete(f);
    },
  };
}

// ---- toasts ----

export type ToastType = 'success' | 'error' | 'warning' | 'info' | 'loading';
interface Toast {
  id: number;
  key: string;
  type: ToastType;
  content: ReactNode;
}
export interface ToastOptions {
  key?: string;
  content: ReactNode;
  /** Seconds; 0 keeps the toast until replaced or destroyed. */
  duration?: number;
}

const toasts = createStore<Toast[]>([]);
const toastTimers = new Map<string, ReturnType<typeof setTimeout>>();
let toastSeq = 0;

function removeToast(key: string) {
  const t = toastTimers.get(key);
  if (t) clearTimeout(t);
  toastTimers.delete(key);
  toasts.set(toasts.get().filter((x) => x.key !== key));
}

const toastListeners = new Set<(type: ToastType, content: ReactNode) => void>();
/** Tells `cb` of every toast shown (the operation log keeps them); returns the remover. */
export function onToast(cb: (type: ToastType, content: ReactNode) => void): () => void {
  toastListeners.add(cb);
  return () => void toastListeners.delete(cb);
}

function show(type: ToastType, arg: ReactNode | ToastOptions, durationArg?: number) {
  const opts: ToastOptions =
    arg !== null && typeof arg === 'object' && 'content' in (arg as object) ? (arg as ToastOptions) : { content: arg as ReactNode };
  const id = ++toastSeq;
  const key = opts.key ?? `toast-${id}`;
  const duration = opts.duration ?? durationArg ?? (type === 'loading' ? 0 : 3);
  const old = toastTimers.get(key);
  if (old) clearTimeout(old);
  toastTimers.delete(key);
  const list = toasts.get();
  const existing = list.findIndex((x) => x.key === key);
  const toast = { id, key, type, content: opts.content };
  toasts.set(existing >= 0 ? list.map((x, i) => (i === existing ? toast : x)) : [...list, toast]);
  if (duration > 0) toastTimers.set(key, setTimeout(() => removeToast(key), duration * 1000));
  for (const l of [...toastListeners]) l(type, opts.content);
  return () => removeToast(key);
}

export const message = {
  success: (a: ReactNode | ToastOptions, d?: number) => show('success', a, d),
  error: (a: ReactNode | ToastOptions, d?: number) => show('error', a, d),
  warning: (a: ReactNode | ToastOptions, d?: number) => show('warning', a, d),
  info: (a: ReactNode | ToastOptions, d?: number) => show('info', a, d),
  loading: (a: ReactNode | ToastOptions, d?: number) => show('loading', a, d),
  destroy(key?: string) {
    if (key !== undefined) return removeToast(key);
    for (const t of toastTimers.values()) clearTimeout(t);
    toastTimers.clear();
    toasts.set([]);
  },
};

const TOAST_ICONS: Record<ToastType, [string, string]> = {
  success: ['check-circle', '#16a34a'],
  error: ['close-circle', '#dc2626'],
  warning: ['exclamation-circle', '#ca8a04'],
  info: ['info-circle', '#18181b'],
  loading: ['reload', '#71717a'],
};

export function ToastHost() {
  const list = useSyncExternalStore(toasts.subscribe, toasts.get);
  return (
    <div className="mk-toasts">
      {list.map((t) => (
        <div key={t.key} className={`mk-toast mk-toast-${t.type}`} role="status" data-toast-type={t.type}>
          <Icon name={TOAST_ICONS[t.type][0]} color={TOAST_ICONS[t.type][1]} spin={t.type === 'loading'} />
          <span>{t.content}</span>
        </div>
      ))}
    </div>
  );
}

// ---- dialogs ----

type DialogKind = 'confirm' | 'info' | 'error';
interface Dialog {
  id: number;
  kind: DialogKind;
  title: ReactNode;
  content: ReactNode;
  width?: number;
  okText?: string;
  cancelText?: string;
  /** No buttons and no way to close (progress dialogs). */
  locked?: boolean;
  busy?: boolean;
  onOk?: () => unknown;
  onCancel?: () => void;
}

const dialogs = createStore<Dialog[]>([]);
let dialogSeq = 0;

function patchDialog(id: number, patch: Partial<Dialog>) {
  dialogs.set(dialogs.get().map((d) => (d.id === id ? { ...d, ...patch } : d)));
}
function closeDialog(id: number) {
  dialogs.set(dialogs.get().filter((d) => d.id !== id));
}

export interface DialogHandle {
  update(patch: { title?: ReactNode; content?: ReactNode }): void;
  destroy(): void;
}

function open(d: Omit<Dialog, 'id'>): DialogHandle {
  const id = ++dialogSeq;
  dialogs.set([...dialogs.get(), { ...d, id }]);
  return { update: (p) => patchDialog(id, p), destroy: () => closeDialog(id) };
}

export const modal = {
  /** onOk may return a promise: the dialog stays open with a busy button until it settles. */
  confirm: (o: { title: ReactNode; content: ReactNode; okText?: string; cancelText?: string; width?: number; onOk?: () => unknown; onCancel?: () => void }) =>
    open({ kind: 'confirm', ...o }),
  info: (o: { title: ReactNode; content: ReactNode; locked?: boolean; width?: number; okText?: string }) => open({ kind: 'info', ...o }),
  error: (o: { title: ReactNode; content: ReactNode; okText?: string; width?: number }) => open({ kind: 'error', ...o }),
  destroyAll: () => dialogs.set([]),
};

const DIALOG_ICONS: Record<DialogKind, [string, string]> = {
  confirm: ['exclamation-circle', '#ca8a04'],
  info: ['info-circle', '#18181b'],
  error: ['close-circle', '#dc2626'],
};

function DialogView({ d }: { d: Dialog }) {
  const ok = async () => {
    if (!d.onOk) return closeDialog(d.id);
    const r = d.onOk();
    if (r && typeof (r as Promise<unknown>).then === 'function') {
      patchDialog(d.id, { busy: true });
      try {
        await r;
      } finally {
        closeDialog(d.id);
      }
    } else closeDialog(d.id);
  };
  const cancel = () => {
    if (d.busy) return;
    closeDialog(d.id);
    d.onCancel?.();
  };
  return (
    <div className="mk-mask">
      <div className="mk-dialog" role="dialog" aria-modal="true" style={{ width: d.width ?? 416 }} data-dialog-kind={d.kind}>
        <div className="mk-dialog-head">
          <Icon name={DIALOG_ICONS[d.kind][0]} color={DIALOG_ICONS[d.kind][1]} size={18} />
          <div className="mk-dialog-title">{d.title}</div>
        </div>
        <div className="mk-dialog-body">{d.content}</div>
        {!d.locked && (
          <div className="mk-dialog-foot">
            {d.kind === 'confirm' && (
              <Button onClick={cancel} disabled={d.busy}>
                {d.cancelText ?? '取消'}
              </Button>
            )}
            <Button type="primary" loading={d.busy} onClick={ok}>
              {d.okText ?? '确定'}
            </Button>
          </div>
        )}
      </div>
    </div>
  );
}

export function DialogHost() {
  const list = useSyncExternalStore(dialogs.subscribe, dialogs.get);
  return (
    <>
      {list.map((d) => (
        <DialogView key={d.id} d={d} />
      ))}
    </>
  );
}
