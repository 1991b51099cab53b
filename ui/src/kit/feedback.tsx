// Toasts and dialogs: module-level queues that any code can push to, rendered by one host each.
import { useLayoutEffect, useRef, useSyncExternalStore, type KeyboardEvent, type ReactNode } from 'react';
import type { Log } from '../lib/log';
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
  action?: number;
}
export interface ToastOptions {
  key?: string;
  content: ReactNode;
  /** Seconds; 0 keeps the toast until replaced or destroyed. */
  duration?: number;
  /** The action whose outcome this is (its Log); none for what no control started. */
  by?: Log;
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
  const toast = { id, key, type, content: opts.content, action: opts.by?.action };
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
        <div key={t.key} className={`mk-toast mk-toast-${t.type}`} role="status" data-toast-type={t.type} data-action={t.action}>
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
  /** Runs as the OK button's action, with its Log. */
  onOk?: (log: Log) => unknown;
  onCancel?: () => void;
  /** The action whose outcome the dialog shows. */
  by?: Log;
  /** Settles `closed` of the dialog's handle. */
  closed: () => void;
}

const dialogs = createStore<Dialog[]>([]);
let dialogSeq = 0;

function patchDialog(id: number, patch: Partial<Dialog>) {
  dialogs.set(dialogs.get().map((d) => (d.id === id ? { ...d, ...patch } : d)));
}
function closeDialogs(gone: (d: Dialog) => boolean) {
  const list = dialogs.get();
  dialogs.set(list.filter((d) => !gone(d)));
  list.filter(gone).forEach((d) => d.closed());
}
const closeDialog = (id: number) => closeDialogs((d) => d.id === id);

/** An open dialog; a control whose action returns it runs nothing more until `closed` settles. */
export interface DialogHandle {
  update(patch: { title?: ReactNode; content?: ReactNode }): void;
  destroy(): void;
  closed: Promise<void>;
}

function open(d: Omit<Dialog, 'id' | 'closed'>): DialogHandle {
  const id = ++dialogSeq;
  let closed!: () => void;
  const settled = new Promise<void>((r) => (closed = r));
  dialogs.set([...dialogs.get(), { ...d, id, closed }]);
  return { update: (p) => patchDialog(id, p), destroy: () => closeDialog(id), closed: settled };
}

export const modal = {
  /** onOk may return a promise: the dialog stays open with a busy button until it settles. */
  confirm: (o: { title: ReactNode; content: ReactNode; okText?: string; cancelText?: string; width?: number; onOk?: (log: Log) => unknown; onCancel?: () => void }) =>
    open({ kind: 'confirm', ...o }),
  info: (o: { title: ReactNode; content: ReactNode; locked?: boolean; width?: number; okText?: string; by?: Log }) => open({ kind: 'info', ...o }),
  error: (o: { title: ReactNode; content: ReactNode; okText?: string; width?: number; by?: Log }) => open({ kind: 'error', ...o }),
  destroyAll: () => closeDialogs(() => true),
};

const DIALOG_ICONS: Record<DialogKind, [string, string]> = {
  confirm: ['exclamation-circle', '#ca8a04'],
  info: ['info-circle', '#18181b'],
  error: ['close-circle', '#dc2626'],
};

const FOCUSABLE = 'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
// what can hold the focus once it is enabled
const CONTROL = 'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

// The element that last gave up the focus: a dialog's opener when the focus had already left it
// (a control disabled while its action runs loses the focus before the dialog it opens is there).
let lastBlurred: Element | null = null;
// The element that last took the focus: when it leaves the page with the focus, the focus goes home.
let lastFocused: Element | null = null;

const canFocus = (el: Element | null | undefined): el is HTMLElement => el instanceof HTMLElement && el.isConnected && !el.matches(':disabled');
const focusIsLost = () => !document.activeElement || document.activeElement === document.body;

/** Where the focus goes when nothing else can take it: the page's main region. */
const home = () => document.querySelector('main, [role=main]');

// Each open dialog's opener, kept past its close: a dialog opened from another one that has closed
// meanwhile (an error dialog opened as a progress dialog closes) chains to that one's opener.
interface Opener {
  opener: Element | null;
  ancestors: Element[];
}
const openers = new WeakMap<Element, Opener>();
const MAX_CHAIN = 16;

/**
 * Whom the focus goes back to: the opener when it is still there; when it went with a dialog that
 * closed, that dialog's own opener, and so on; else the first control of the nearest ancestor
 * still there (the opener's replacement); else the page's main region.
 */
function focusTarget({ opener, ancestors }: Opener): Element | null {
  for (let depth = 0; depth < MAX_CHAIN && opener && !opener.isConnected; depth++) {
    const box = opener.closest('[aria-modal=true]');
    const link = box && openers.get(box);
    if (!link) break;
    ({ opener, ancestors } = link);
  }
  if (opener?.isConnected) return opener;
  return ancestors.find((a) => a.isConnected)?.querySelector(CONTROL) ?? home();
}

let givingBack = false;
let stopGivingBack = () => {};

/**
 * Gives the focus back to a closed dialog's opener (focusTarget): at once when it can take it,
 * else as soon as it is enabled again. Until then nothing else has the focus; the first focus
 * anywhere ends it.
 */
function giveFocusBack(to: Opener) {
  stopGivingBack();
  const attempt = () => {
    if (!focusIsLost()) return true;
    const el = focusTarget(to);
    if (canFocus(el)) el.focus();
    return !focusIsLost();
  };
  givingBack = true;
  if (attempt()) return void (givingBack = false);
  const watch = new MutationObserver(() => void (attempt() && stopGivingBack()));
  const onFocus = () => stopGivingBack();
  stopGivingBack = () => {
    watch.disconnect();
    document.removeEventListener('focusin', onFocus);
    givingBack = false;
    stopGivingBack = () => {};
  };
  watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
  document.addEventListener('focusin', onFocus);
}

if (typeof document !== 'undefined') {
  document.addEventListener('focusout', (e) => void (lastBlurred = e.target as Element), true);
  document.addEventListener('focusin', (e) => void (lastFocused = e.target as Element), true);
  // A control that its own action took away (the wizard's back button) leaves the focus nowhere:
  // it goes to the main region, unless a closing dialog is giving it back.
  new MutationObserver(() => {
    if (givingBack || !focusIsLost() || !lastFocused || lastFocused.isConnected) return;
    lastFocused = null;
    const el = home();
    if (canFocus(el)) el.focus();
  }).observe(document, { subtree: true, childList: true });
}

/**
 * A modal dialog's mask and box. The box takes the focus when it opens (itself, not a button, so a
 * key pressed again for the control behind it does nothing), keeps it while it is the topmost
 * dialog (Tab goes round its controls; focus that leaves it comes back), calls `onEscape` on
 * Escape, and gives the focus back to its opener when it closes (see giveFocusBack).
 */
export function ModalFrame({ width, className, onEscape, onMaskClick, children, ...aria }: {
  width: number;
  className?: string;
  onEscape?: () => void;
  onMaskClick?: () => void;
  children: ReactNode;
  'aria-label'?: string;
  'data-dialog-kind'?: string;
  'data-action'?: number;
}) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const self = box.current!;
    const active = document.activeElement;
    const opener = active && active !== document.body ? active : lastBlurred;
    const ancestors: Element[] = [];
    for (let n = opener?.parentElement; n; n = n.parentElement) ancestors.push(n);
    const link = { opener, ancestors };
    openers.set(self, link);
    self.focus();
    const topmost = () => {
      const all = document.querySelectorAll('[aria-modal=true]');
      return all[all.length - 1] === self;
    };
    const keep = (e: FocusEvent) => {
      if (topmost() && !self.contains(e.target as Node)) self.focus();
    };
    document.addEventListener('focusin', keep);
    return () => {
      document.removeEventListener('focusin', keep);
      const at = document.activeElement;
      const lost = !at || at === document.body || self.contains(at);
      // once the closing render is done: the opener may be replaced or enabled by it
      if (lost && !(opener && self.contains(opener))) {
        givingBack = true;
        queueMicrotask(() => giveFocusBack(link));
      }
    };
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      onEscape?.();
      return;
    }
    if (e.key !== 'Tab') return;
    const items = [...box.current!.querySelectorAll<HTMLElement>(FOCUSABLE)];
    const at = document.activeElement;
    const to = e.shiftKey ? (at === items[0] || at === box.current ? items[items.length - 1] : null) : at === items[items.length - 1] ? items[0] : null;
    if (to || !items.length) {
      e.preventDefault();
      to?.focus();
    }
  };
  return (
    <div
      className="mk-mask"
      // a click on the mask leaves the focus in the dialog
      onMouseDown={(e) => e.target === e.currentTarget && e.preventDefault()}
      onClick={(e) => e.target === e.currentTarget && onMaskClick?.()}
    >
      <div ref={box} className={`mk-dialog${className ? ' ' + className : ''}`} role="dialog" aria-modal="true" tabIndex={-1} style={{ width }} onKeyDown={onKeyDown} {...aria}>
        {children}
      </div>
    </div>
  );
}

function DialogView({ d }: { d: Dialog }) {
  const ok = async (log: Log) => {
    if (!d.onOk) return closeDialog(d.id);
    const r = d.onOk(log);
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
    <ModalFrame width={d.width ?? 416} data-dialog-kind={d.kind} data-action={d.by?.action} onEscape={d.locked ? undefined : d.kind === 'confirm' ? cancel : () => !d.busy && closeDialog(d.id)}>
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
    </ModalFrame>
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
