// The component kit: small controls styled by theme.css.
import { useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { actionLog, type Log } from '../lib/log';
import { Icon } from './icons';

export function Spinner({ size = 'default', label }: { size?: 'small' | 'default' | 'large'; label?: ReactNode }) {
  const px = size === 'small' ? 14 : size === 'large' ? 32 : 20;
  return (
    <span className={`mk-spinner mk-spinner-${size}`} role="progressbar" aria-busy="true">
      <Icon name="reload" size={px} spin />
      {label !== undefined && <span className="mk-spinner-label">{label}</span>}
    </span>
  );
}

/** What an action that opened a dialog hands back: `closed` settles when the dialog has closed. */
interface Opened {
  closed: Promise<unknown>;
}
const isOpened = (v: unknown): v is Opened => typeof v === 'object' && v !== null && (v as Opened).closed instanceof Promise;

// Actions under way anywhere on the page, from the call of the action until its promise settles (a
// control that went away meanwhile included), marked on the document element by their ids, so that
// what is logged meanwhile can be told from what work no control started logs.
const actionsUnderWay = new Set<number>();
let actionSeq = 0;
function markActions() {
  const root = document.documentElement;
  if (actionsUnderWay.size) root.setAttribute('data-actions-running', [...actionsUnderWay].join(' '));
  else root.removeAttribute('data-actions-running');
}

/** An action of a control: it gets its own Log, whose id its toasts and dialogs carry too. */
export type Action = (log: Log) => unknown;

/** A run of an action: its id's Log, and the end of its listing as under way. */
function startAction(): { log: Log; end: () => void } {
  const id = ++actionSeq;
  actionsUnderWay.add(id);
  markActions();
  const end = () => {
    actionsUnderWay.delete(id);
    markActions();
  };
  return { log: actionLog(id), end };
}

/**
 * Runs an action that other runs of it may overlap (a reload for the filter just chosen): unlike
 * a control's (useOneAtATime) nothing is dropped, and each run has an id and a Log of its own.
 */
export function runAction(action: (log: Log) => Promise<unknown>): void {
  const { log, end } = startAction();
  void new Promise((resolve) => resolve(action(log)))
    .catch((e) => log.error('操作失败:', e))
    .finally(end);
}

/**
 * Runs an action at most once at a time: while the promise an action returned is pending, further
 * runs are dropped, whatever state the screen shows yet. `pending` is true meanwhile. An action that
 * opens a dialog returns it (or its promise resolves to it): further runs are dropped until the
 * dialog closes, without showing the control busy. Every control that starts an action goes
 * through here (or through runAction, where runs may overlap), so its handler must return the
 * action's promise (not `void f()`): work it hands
 * on without awaiting is no longer its own. Each run has an id and a Log of its own
 * (`actionLog`), handed to the action. Showing a failure is the action's own job; one it let
 * through is logged here rather than left unhandled.
 */
export function useOneAtATime(): [pending: boolean, run: (action: Action) => void] {
  const running = useRef(false);
  const [pending, setPending] = useState(false);
  const run = (action: Action) => {
    if (running.current) return;
    const { log, end } = startAction();
    let r: unknown;
    try {
      r = action(log);
    } catch (e) {
      r = Promise.reject(e);
    }
    let rest: Promise<unknown>;
    if (r instanceof Promise) {
      setPending(true);
      rest = r.then(
        (v) => {
          setPending(false);
          end();
          return isOpened(v) ? v.closed : undefined;
        },
        (e) => {
          log.error('操作失败:', e);
          setPending(false);
          end();
        },
      );
    } else {
      end();
      if (!isOpened(r)) return;
      rest = r.closed;
    }
    running.current = true;
    void rest.finally(() => {
      running.current = false;
    });
  };
  return [pending, run];
}

export interface ButtonProps {
  type?: 'primary' | 'default' | 'link' | 'text';
  danger?: boolean;
  size?: 'small' | 'default' | 'large';
  icon?: string;
  loading?: boolean;
  disabled?: boolean;
  block?: boolean;
  htmlType?: 'button' | 'submit';
  /** An asynchronous action runs once at a time; the button is busy until it ends. */
  onClick?: Action;
  children?: ReactNode;
  style?: CSSProperties;
  title?: string;
}

export function Button({ type = 'default', danger, size = 'default', icon, loading, disabled, block, htmlType = 'button', onClick, children, style, title }: ButtonProps) {
  const [pending, run] = useOneAtATime();
  const busy = loading || pending;
  const cls = ['mk-btn', `mk-btn-${type}`, `mk-btn-${size}`, danger && 'mk-btn-danger', block && 'mk-btn-block', busy && 'mk-btn-loading']
    .filter(Boolean)
    .join(' ');
  return (
    <button
      type={htmlType}
      className={cls}
      // a busy button takes nothing: no click, and as a form's default button no Enter either
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      data-running={pending || undefined}
      onClick={busy || !onClick ? undefined : () => run(onClick)}
      style={style}
      title={title}
    >
      {busy ? <Icon name="reload" spin /> : icon ? <Icon name={icon} /> : null}
      {children !== undefined && <span>{children}</span>}
    </button>
  );
}

/**
 * A form whose submission runs `onSubmit` once at a time: while the promise it returns is pending,
 * further submissions (clicks, Enter) are dropped, whatever state the buttons show yet.
 */
export function Form({ onSubmit, className, style, children, ...data }: {
  onSubmit: (log: Log) => void | Promise<unknown>;
  className?: string;
  style?: CSSProperties;
  children: ReactNode;
  [data: `data-${string}`]: string | undefined;
}) {
  const [pending, run] = useOneAtATime();
  return (
    <form
      className={className}
      style={style}
      {...data}
      data-running={pending || undefined}
      onSubmit={(e) => {
        e.preventDefault();
        run(onSubmit);
      }}
    >
      {children}
    </form>
  );
}

export interface InputProps {
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  prefix?: string;
  allowClear?: boolean;
  password?: boolean;
  disabled?: boolean;
  readOnly?: boolean;
  name?: string;
  autoComplete?: string;
  onBlur?: () => void;
  onPaste?: (text: string) => boolean; // true: handled, keep the default paste from happening
  suffix?: ReactNode;
  status?: 'error';
}

export function Input({ value, onChange, placeholder, prefix, allowClear, password, disabled, readOnly, name, autoComplete, onBlur, onPaste, suffix, status }: InputProps) {
  return (
    <span className={`mk-input${disabled ? ' mk-disabled' : ''}${status === 'error' ? ' mk-input-error' : ''}`}>
      {prefix && <Icon name={prefix} color="#a1a1aa" />}
      <input
        name={name}
        type={password ? 'password' : 'text'}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        readOnly={readOnly}
        autoComplete={autoComplete}
        onChange={(e) => onChange(e.target.value)}
        onBlur={onBlur}
        onPaste={
          onPaste
            ? (e) => {
                if (onPaste(e.clipboardData.getData('text'))) e.preventDefault();
              }
            : undefined
        }
      />
      {allowClear && value && !disabled && (
        <button type="button" className="mk-input-clear" aria-label="清除" onClick={() => onChange('')}>
          <Icon name="close" size={12} />
        </button>
      )}
      {suffix}
    </span>
  );
}

/** Whole numbers only; a value outside min-max is clamped when the field is left. */
export function NumberInput({ value, onChange, min, max, placeholder, disabled, name }: {
  value: number | null;
  onChange: (v: number | null) => void;
  min: number;
  max: number;
  placeholder?: string;
  disabled?: boolean;
  name?: string;
}) {
  const [text, setText] = useState<string | null>(null);
  const shown = text ?? (value === null ? '' : String(value));
  const commit = () => {
    if (text === null) return;
    setText(null);
    if (text.trim() === '') return onChange(null);
    const n = Number(text);
    if (!Number.isFinite(n)) return;
    onChange(Math.min(max, Math.max(min, Math.round(n))));
  };
  return (
    <span className={`mk-input mk-number${disabled ? ' mk-disabled' : ''}`}>
      <input
        name={name}
        inputMode="numeric"
        value={shown}
        placeholder={placeholder}
        disabled={disabled}
        onChange={(e) => {
          const t = e.target.value;
          if (!/^\d*$/.test(t)) return;
          setText(t);
          if (t === '') return onChange(null);
          const n = Number(t);
          if (n >= min && n <= max) onChange(n);
        }}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit();
        }}
      />
    </span>
  );
}

/** `by`: the action whose outcome the alert shows (none for what no control started). */
export function Alert({ type, message, description, icon, action, by }: { type: 'info' | 'success' | 'warning' | 'error'; message: ReactNode; description?: ReactNode; icon?: string; action?: ReactNode; by?: Log }) {
  const icons = { info: 'info-circle', success: 'check-circle', warning: 'exclamation-circle', error: 'close-circle' };
  return (
    <div className={`mk-alert mk-alert-${type}`} role="alert" data-action={by?.action}>
      <Icon name={icon ?? icons[type]} />
      <div className="mk-alert-main">
        <div className="mk-alert-message">{message}</div>
        {description !== undefined && <div className="mk-alert-desc">{description}</div>}
      </div>
      {action}
    </div>
  );
}

export type TagColor = 'green' | 'red' | 'amber' | 'grey' | 'blue' | 'purple' | 'cyan';
export function Tag({ color = 'grey', children }: { color?: TagColor; children: ReactNode }) {
  return <span className={`mk-tag mk-tag-${color}`}>{children}</span>;
}

export function Card({ title, extra, children, style }: { title?: ReactNode; extra?: ReactNode; children: ReactNode; style?: CSSProperties }) {
  return (
    <div className="mk-card" style={style}>
      {(title !== undefined || extra !== undefined) && (
        <div className="mk-card-head">
          <div className="mk-card-title">{title}</div>
          {extra}
        </div>
      )}
      <div className="mk-card-body">{children}</div>
    </div>
  );
}

export function Divider() {
  return <div className="mk-divider" />;
}

export function Progress({ percent, active }: { percent: number; active?: boolean }) {
  return (
    <div className={`mk-progress${active ? ' mk-progress-active' : ''}`} role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
      <div className="mk-progress-track">
        <div className="mk-progress-bar" style={{ width: `${Math.max(0, Math.min(100, percent))}%` }} />
      </div>
      <span className="mk-progress-text">{percent}%</span>
    </div>
  );
}

export function Result({ icon, title, subTitle, extra }: { icon: ReactNode; title: ReactNode; subTitle?: ReactNode; extra?: ReactNode }) {
  return (
    <div className="mk-result">
      <div className="mk-result-icon">{icon}</div>
      <div className="mk-result-title">{title}</div>
      {subTitle !== undefined && <div className="mk-result-sub">{subTitle}</div>}
      {extra !== undefined && <div className="mk-result-extra">{extra}</div>}
    </div>
  );
}

export interface StepItem {
  key: number;
  title: string;
  icon: string;
  disabled?: boolean;
}
/** A click on an item runs `onChange` as a button's action runs: one move at a time. */
export function Steps({ items, current, onChange }: { items: StepItem[]; current: number; onChange: (index: number, log: Log) => unknown }) {
  const [pending, run] = useOneAtATime();
  const [clicked, setClicked] = useState<number | null>(null);
  return (
    <div className="mk-steps">
      {items.map((it, i) => {
        const state = i < current ? 'finish' : i === current ? 'process' : 'wait';
        const busy = pending && clicked === i;
        return (
          <button
            type="button"
            key={it.key}
            className={`mk-step mk-step-${state}`}
            // a pending move leaves the items enabled: the focus stays on the one that was pressed
            disabled={it.disabled}
            aria-disabled={pending || undefined}
            aria-busy={busy || undefined}
            data-running={busy || undefined}
            data-step-state={state}
            onClick={() => {
              if (pending) return;
              setClicked(i);
              run((log) => onChange(i, log));
            }}
          >
            <span className="mk-step-icon">{state === 'finish' ? <Icon name="check-circle" size={16} /> : <Icon name={it.icon} size={16} />}</span>
            <span className="mk-step-title">{it.title}</span>
          </button>
        );
      })}
    </div>
  );
}

export function FormItem({ label, error, children }: { label?: ReactNode; error?: string | null; children: ReactNode }) {
  return (
    <div className={`mk-form-item${error ? ' mk-form-item-error' : ''}`}>
      {label !== undefined && <label className="mk-form-label">{label}</label>}
      {children}
      {error && <div className="mk-form-explain">{error}</div>}
    </div>
  );
}

/** `onChange` may return the change's promise: the switch is busy until it settles. */
export function Switch({ checked, onChange, loading, disabled, size }: { checked: boolean; onChange: (v: boolean, log: Log) => unknown; loading?: boolean; disabled?: boolean; size?: 'small' }) {
  const [pending, run] = useOneAtATime();
  const busy = loading || pending;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-busy={busy || undefined}
      data-running={pending || undefined}
      className={`mk-switch${checked ? ' mk-switch-on' : ''}${size === 'small' ? ' mk-switch-small' : ''}${busy ? ' mk-switch-loading' : ''}`}
      disabled={disabled || busy}
      onClick={() => run((log) => onChange(!checked, log))}
    >
      <span className="mk-switch-handle" />
    </button>
  );
}

/**
 * A link to an address that `onClick` opens outside the page (the browser); it opens once at a
 * time, as a button's action runs.
 */
export function Link({ href, onClick, children }: { href: string; onClick: Action; children: ReactNode }) {
  const [pending, run] = useOneAtATime();
  return (
    <a
      href={href}
      target="_blank"
      rel="noreferrer"
      aria-busy={pending || undefined}
      aria-disabled={pending || undefined}
      data-running={pending || undefined}
      onClick={(e) => {
        e.preventDefault();
        run(onClick);
      }}
    >
      {children}
    </a>
  );
}

export function Badge({ status, text }: { status: 'default' | 'success' | 'warning' | 'error' | 'processing'; text: ReactNode }) {
  return (
    <span className="mk-badge" data-badge-status={status}>
      <span className={`mk-badge-dot mk-badge-${status}`} />
      <span className="mk-badge-text">{text}</span>
    </span>
  );
}
