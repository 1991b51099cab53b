// Whose failure a logged line is. A control's action logs with `console`: what it logs belongs to
// it and must be shown. Work that no control started (the start-up, timers and polls, backend
// events, a screen's own loading) logs through `background`: its lines begin with BACKGROUND, so
// none is taken for the failure of an action that happens to run meanwhile. Code that serves both
// takes the caller's `Log`.
export type Log = Pick<Console, 'error' | 'warn'>;

export const BACKGROUND = '[后台]';

export const background: Log = {
  error: (...args: unknown[]) => console.error(BACKGROUND, ...args),
  warn: (...args: unknown[]) => console.warn(BACKGROUND, ...args),
};
