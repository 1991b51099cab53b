// Whose failure a logged line is. Every action a control starts has an id of its own and a `Log`
// that begins its lines with the id (actionLog); the toasts, dialogs and alerts that show its
// failures carry the same id, so a failure is tied to the action that caused it and to nothing else
// on the screen. Work that no control started (the start-up, timers and polls, backend events, a
// screen's own loading) logs through `background`: its lines begin with BACKGROUND. Code that
// serves both takes the caller's `Log`; nothing logs a failure without one.
export interface Log {
  error(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  /** The action these failures belong to; none for background work. */
  readonly action?: number;
}

export const BACKGROUND = '[后台]';

export const background: Log = {
  error: (...args: unknown[]) => console.error(BACKGROUND, ...args),
  warn: (...args: unknown[]) => console.warn(BACKGROUND, ...args),
};

/** Begins every line of action `id`: "[操作 7]". */
export const actionTag = (id: number) => `[操作 ${id}]`;

export function actionLog(id: number): Log {
  const tag = actionTag(id);
  return {
    action: id,
    error: (...args: unknown[]) => console.error(tag, ...args),
    warn: (...args: unknown[]) => console.warn(tag, ...args),
  };
}
