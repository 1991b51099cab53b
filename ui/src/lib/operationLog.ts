// The UI's operation log: the outcomes the user was told of (toasts), newest first, at most 1,000 entries,
// for the logs page's filters, counts and exports. It starts empty with each load of the UI.
import { message, onToast } from '../kit/feedback';

export type LogLevel = 'info' | 'success' | 'warning' | 'error';
export interface OperationLogEntry {
  id: string;
  timestamp: string;
  level: LogLevel | string;
  message: string;
  source?: string;
  details?: unknown;
}
export interface LogFilter {
  level: 'all' | LogLevel;
  keyword?: string;
  startTime?: string;
  endTime?: string;
  source?: string;
}
export interface LogStats {
  total: number;
  error: number;
  warning: number;
  success: number;
  info: number;
}
export type ExportFormat = 'json' | 'csv' | 'txt';

export const LOG_LEVEL_LABELS: Record<string, string> = { all: '全部', info: '信息', success: '成功', warning: '警告', error: '错误' };

// The log's own toasts are not entries of it (a clear must leave it empty).
let muted = false;
function quiet<T>(f: () => T): T {
  muted = true;
  try {
    return f();
  } finally {
    muted = false;
  }
}

const delay = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function formatLogs(entries: OperationLogEntry[], format: string): { content: string; type: string; ext: string } {
  if (format === 'csv') {
    const lines = entries.map((e) => [e.timestamp, e.level, e.source ?? '', `"${e.message.replace(/"/g, '""')}"`].join(','));
    return { content: ['时间,级别,来源,消息', ...lines].join('\n'), type: 'text/csv', ext: '.csv' };
  }
  if (format === 'txt') {
    const lines = entries.map((e) => `[${e.timestamp}] [${e.level.toUpperCase()}] ${e.source ? `[${e.source}] ` : ''}${e.message}`);
    return { content: lines.join('\n'), type: 'text/plain', ext: '.txt' };
  }
  return { content: JSON.stringify(entries, null, 2), type: 'application/json', ext: '.json' };
}

class OperationLogService {
  private logs: OperationLogEntry[] = [];
  private subscribers = new Set<(e: OperationLogEntry) => void>();
  readonly maxLogs = 1000;

  async getLogs(filter: LogFilter): Promise<OperationLogEntry[]> {
    await delay(100);
    const kw = filter.keyword?.toLowerCase();
    return this.logs
      .filter((e) => filter.level === 'all' || e.level === filter.level)
      .filter((e) => !kw || e.message.toLowerCase().includes(kw) || (e.source ?? '').toLowerCase().includes(kw))
      .filter((e) => (!filter.startTime || e.timestamp >= filter.startTime) && (!filter.endTime || e.timestamp <= filter.endTime))
      .filter((e) => !filter.source || e.source === filter.source)
      .sort((a, b) => (a.timestamp < b.timestamp ? 1 : a.timestamp > b.timestamp ? -1 : 0));
  }

  async getStats(): Promise<LogStats> {
    await delay(50);
    const n = (l: string) => this.logs.filter((e) => e.level === l).length;
    return { total: this.logs.length, error: n('error'), warning: n('warning'), success: n('success'), info: n('info') };
  }

  addLog(entry: Omit<OperationLogEntry, 'id' | 'timestamp'>): OperationLogEntry {
    const full = { ...entry, id: `${Date.now()}${Math.random().toString(36).slice(2, 11).padEnd(9, '0')}`, timestamp: new Date().toISOString() };
    this.logs = [full, ...this.logs].slice(0, this.maxLogs);
    for (const s of [...this.subscribers]) s(full);
    return full;
  }

  async clearLogs(): Promise<void> {
    await delay(100);
    this.logs = [];
    quiet(() => message.success('日志已清空'));
  }

  async exportLogs(format: ExportFormat | string): Promise<{ blob: Blob; ext: string }> {
    const close = quiet(() => message.loading({ content: '正在导出日志...', duration: 0 }));
    await delay(500);
    const f = formatLogs(this.logs, format);
    close();
    quiet(() => message.success('日志导出成功'));
    return { blob: new Blob([f.content], { type: f.type }), ext: f.ext };
  }

  downloadLogs(blob: Blob, name: string) {
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  subscribe(cb: (e: OperationLogEntry) => void): () => void {
    this.subscribers.add(cb);
    return () => void this.subscribers.delete(cb);
  }
}

export const operationLogService = new OperationLogService();

// Outcomes (success, warning, error) are recorded; hints and progress toasts are not.
onToast((type, content) => {
  if (!muted && (type === 'success' || type === 'warning' || type === 'error') && typeof content === 'string') operationLogService.addLog({ level: type, message: content, source: 'ui' });
});

// ---- backend log lines ----

export interface BackendLogLine {
  raw: string;
  timestamp?: string;
  level?: string;
}

const TIME = /\[(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?Z?)\]/;
const LEVEL = /\]\s*(ERROR|WARN|INFO|DEBUG|TRACE)\b/i;
// What the backend's files hold: an RFC 3339 time first, then the level padded to five.
const FILE_LINE = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2}))\s+(?:(ERROR|WARN|INFO|DEBUG|TRACE)\b)?/i;

export function parseBackendLogLine(raw: string): BackendLogLine {
  const line: BackendLogLine = { raw };
  const f = FILE_LINE.exec(raw);
  if (f) {
    line.timestamp = f[1];
    if (f[2]) line.level = f[2].toUpperCase();
    return line;
  }
  const t = TIME.exec(raw);
  if (t) line.timestamp = t[1];
  const l = LEVEL.exec(raw);
  if (l) line.level = l[1].toUpperCase();
  return line;
}

export const MIN_LINES = 50;
export const MAX_LINES = 1000;
/** The line count sent to read_logs: empty or 0 reads 100; anything else is a whole number in 50-1000. */
export function lineCount(text: string): number {
  const n = Number(text);
  if (text.trim() === '' || !Number.isFinite(n) || n === 0) return 100;
  return Math.min(MAX_LINES, Math.max(MIN_LINES, Math.round(n)));
}
