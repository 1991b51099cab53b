// The logs page: the UI's operation log (filters, counts, export, clear) and the newest lines of
// the backend's log files.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { errorText, invoke } from '../ipc';
import { Alert, Button, Icon, Input, Spinner, Switch, Tag, message, modal, runAction, useOneAtATime } from '../kit';
import { openLogDirectory } from '../lib/browser';
import { background, type Log } from '../lib/log';
import {
  LOG_LEVEL_LABELS,
  MAX_LINES,
  MIN_LINES,
  lineCount,
  operationLogService,
  parseBackendLogLine,
  type BackendLogLine,
  type ExportFormat,
  type LogFilter,
  type LogStats,
  type OperationLogEntry,
} from '../lib/operationLog';

const LEVEL_LOOK: Record<string, [string, string]> = {
  error: ['close-circle', '#dc2626'],
  warning: ['warning', '#ca8a04'],
  success: ['check-circle', '#16a34a'],
  info: ['info-circle', '#71717a'],
};
const levelLook = (l: string) => LEVEL_LOOK[l] ?? LEVEL_LOOK.info;
const BACKEND_LEVEL_COLOURS: Record<string, string> = { ERROR: '#dc2626', WARN: '#ca8a04', WARNING: '#ca8a04', INFO: '#569cd6', DEBUG: '#71717a', TRACE: '#71717a' };
const EMPTY_STATS: LogStats = { total: 0, error: 0, warning: 0, success: 0, info: 0 };
const ALL_LEVELS: LogFilter = { level: 'all' };
const pad = (n: number) => String(n).padStart(2, '0');
const clock = (iso: string) => {
  const d = new Date(iso);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
};

async function copy(text: string, log: Log) {
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    log.error('复制失败:', e);
    message.error({ content: '复制失败', by: log });
  }
}

function CopyButton({ text }: { text: string }) {
  const [, run] = useOneAtATime();
  return (
    <button type="button" title="复制" className="mk-input-clear" onClick={() => run((log) => copy(text, log))}>
      <Icon name="copy" />
    </button>
  );
}

function OperationView() {
  const [entries, setEntries] = useState<OperationLogEntry[]>([]);
  const [stats, setStats] = useState<LogStats>(EMPTY_STATS);
  // false until a load has answered: before that no count and no empty list is claimed
  const [known, setKnown] = useState(false);
  // the last load's failure, said as the load's (the action that asked, or the page's own)
  const [failure, setFailure] = useState<{ text: string; by: Log } | null>(null);
  const [filter, setFilter] = useState<LogFilter>(ALL_LEVELS);
  const [keyword, setKeyword] = useState('');
  const [loading, setLoading] = useState(false);
  const [autoScroll, setAutoScroll] = useState(true);
  const [menuOpen, setMenuOpen] = useState(false);
  // one export at a time: the menu's items run through the buttons' guard
  const [exporting, runExport] = useOneAtATime();

  // A failed load keeps what the list showed and says so.
  const load = useCallback(async (f: LogFilter, log: Log) => {
    setLoading(true);
    try {
      const [list, st] = await Promise.all([operationLogService.getLogs(f), operationLogService.getStats()]);
      setEntries(list);
      setStats(st);
      setKnown(true);
      setFailure(null);
    } catch (e) {
      log.error('加载日志失败:', e);
      setFailure({ text: errorText(e), by: log });
    }
    setLoading(false);
  }, []);

  // the first load is the page's own
  useEffect(() => {
    void load(ALL_LEVELS, background);
  }, [load]);

  // Each filter change reloads as an action of its own; none waits for or drops another (the
  // loads answer in the order asked, so the list ends on the last change).
  const changeFilter = (change: (f: LogFilter) => LogFilter) => {
    const next = change(filter);
    setFilter(next);
    runAction((log) => load(next, log));
  };

  useEffect(
    () =>
      operationLogService.subscribe((e) => {
        setEntries((list) => [e, ...list].slice(0, operationLogService.maxLogs));
        setStats((s) => ({ ...s, total: s.total + 1, ...(e.level in s ? { [e.level]: s[e.level as keyof LogStats] + 1 } : {}) }));
      }),
    [],
  );

  const exportAs = async (format: ExportFormat, log: Log) => {
    setMenuOpen(false);
    try {
      const { blob, ext } = await operationLogService.exportLogs(format);
      operationLogService.downloadLogs(blob, `logs-${new Date().toISOString().slice(0, 10)}${ext}`);
    } catch (e) {
      log.error('导出日志失败:', e);
      message.error({ content: '导出失败', by: log });
    }
  };

  const clear = () =>
    modal.confirm({
      title: '清空日志',
      content: '确定清空所有日志？此操作不可撤销。',
      okText: '清空',
      cancelText: '取消',
      onOk: async (log) => {
        await operationLogService.clearLogs();
        await load(filter, log);
      },
    });

  const counters: [LogFilter['level'], string, number][] = [
    ['all', '#71717a', stats.total],
    ['success', '#16a34a', stats.success],
    ['warning', '#ca8a04', stats.warning],
    ['error', '#dc2626', stats.error],
  ];

  return (
    <div className="operation-logs">
      <div className="logs-toolbar" style={{ display: 'flex', gap: 8, alignItems: 'center', marginBottom: 8 }}>
        <div
          style={{ width: 160 }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') changeFilter((f) => ({ ...f, keyword }));
          }}
        >
          <Input name="keyword" prefix="search" allowClear placeholder="搜索..." value={keyword} onChange={setKeyword} />
        </div>
        <select
          name="level"
          className="mk-select"
          style={{ width: 100, height: 32, border: '1px solid #e4e4e7', borderRadius: 6, background: '#fff' }}
          value={filter.level}
          onChange={(e) => {
            const level = e.target.value as LogFilter['level'];
            changeFilter((f) => ({ ...f, level }));
          }}
        >
          {['all', 'info', 'success', 'warning', 'error'].map((l) => (
            <option key={l} value={l}>
              {LOG_LEVEL_LABELS[l]}
            </option>
          ))}
        </select>
        <Switch size="small" checked={autoScroll} onChange={setAutoScroll} />
        <span style={{ fontSize: 12, color: '#71717a' }}>自动滚动</span>
        <div style={{ marginLeft: 'auto', display: 'flex', gap: 8, position: 'relative' }}>
          <Button size="small" icon="reload" onClick={(log) => load(filter, log)}>
            刷新
          </Button>
          <Button size="small" icon="download" loading={exporting} onClick={() => setMenuOpen((o) => !o)}>
            导出
          </Button>
          {menuOpen && (
            <div className="export-menu" role="menu" style={{ position: 'absolute', top: 30, right: 60, zIndex: 10, background: '#fff', border: '1px solid #e4e4e7', borderRadius: 6, padding: 4 }}>
              {(
                [
                  ['json', 'JSON'],
                  ['csv', 'CSV'],
                  ['txt', '纯文本'],
                ] as [ExportFormat, string][]
              ).map(([f, label]) => (
                <button key={f} type="button" role="menuitem" className="app-menu-item" style={{ width: 100, margin: 0 }} onClick={() => runExport((log) => exportAs(f, log))}>
                  {label}
                </button>
              ))}
            </div>
          )}
          <Button size="small" danger icon="delete" onClick={clear}>
            清空
          </Button>
        </div>
      </div>

      <div className="logs-counts" style={{ display: 'flex', gap: 4, marginBottom: 8 }}>
        {counters.map(([level, colour, n]) => {
          const active = filter.level === level;
          return (
            <button
              key={level}
              type="button"
              className="logs-count"
              data-level={level}
              data-active={active || undefined}
              style={{ border: 0, borderRadius: 6, padding: '2px 8px', fontSize: 12, cursor: 'pointer', color: active ? colour : '#71717a', fontWeight: active ? 500 : 400, background: active ? '#f4f4f5' : 'transparent' }}
              onClick={() => changeFilter((f) => ({ ...f, level: level === 'all' || f.level === level ? 'all' : level }))}
            >
              <Icon name={level === 'all' ? 'file-text' : levelLook(level)[0]} /> {LOG_LEVEL_LABELS[level]}
              {known && ` ${n}`}
            </button>
          );
        })}
      </div>

      {failure !== null && (
        <div className="logs-failure" style={{ marginBottom: 8 }}>
          <Alert type="error" message={`加载日志失败: ${failure.text}`} by={failure.by} />
        </div>
      )}
      <div className="logs-list" style={{ background: '#fafafa', border: '1px solid #e4e4e7', borderRadius: 8, minHeight: 80 }}>
        {loading && entries.length === 0 ? (
          <div style={{ textAlign: 'center', padding: 24 }}>
            <Spinner size="small" />
          </div>
        ) : entries.length === 0 ? (
          known && (
            <div className="logs-empty" style={{ textAlign: 'center', padding: 24, color: '#a1a1aa', fontSize: 12 }}>
              暂无日志
            </div>
          )
        ) : (
          entries.map((e) => {
            const [icon, colour] = levelLook(e.level);
            return (
              <div key={e.id} className="log-entry" data-level={e.level} style={{ display: 'flex', gap: 8, alignItems: 'flex-start', padding: '6px 12px', borderBottom: '1px solid #f4f4f5', fontSize: 12 }}>
                <span className="log-time" style={{ fontFamily: 'ui-monospace, monospace', fontSize: 11, color: '#a1a1aa' }}>
                  {clock(e.timestamp)}
                </span>
                <Icon name={icon} color={colour} />
                {e.source && <Tag>{e.source}</Tag>}
                <div style={{ flex: 1, minWidth: 0 }}>
                  <span className="log-message">{e.message}</span>
                  {e.details !== undefined && (
                    <details>
                      <summary>详情</summary>
                      <pre style={{ margin: 0, fontSize: 11 }}>{JSON.stringify(e.details, null, 2)}</pre>
                    </details>
                  )}
                </div>
                <CopyButton text={e.message} />
              </div>
            );
          })
        )}
      </div>
    </div>
  );
}

function BackendView() {
  const [lines, setLines] = useState<BackendLogLine[]>([]);
  const [reading, setReading] = useState(false);
  const [countText, setCountText] = useState('200');
  const [count, setCount] = useState(200);
  const [search, setSearch] = useState('');
  const [error, setError] = useState<string | null>(null);

  const read = useCallback(async () => {
    setReading(true);
    setError(null);
    try {
      const raw = await invoke('read_logs', { count });
      setLines((Array.isArray(raw) ? raw : []).map((l) => parseBackendLogLine(String(l))));
    } catch (e) {
      // the backend's own text says what went wrong (a missing directory, a refused count)
      setError(errorText(e) || '加载失败');
    }
    setReading(false);
  }, [count]);

  useEffect(() => {
    void read();
  }, [read]);

  const shown = useMemo(() => {
    const s = search.toLowerCase();
    return s ? lines.filter((l) => l.raw.toLowerCase().includes(s)) : lines;
  }, [lines, search]);

  return (
    <div className="backend-logs">
      <div className="logs-toolbar" style={{ display: 'flex', gap: 8, alignItems: 'center', marginBottom: 8 }}>
        <div style={{ width: 160 }}>
          <Input name="backend-search" prefix="search" allowClear placeholder="搜索..." value={search} onChange={setSearch} />
        </div>
        <span className="backend-count" style={{ fontSize: 12, color: '#71717a' }}>
          {shown.length} 条
        </span>
        <div style={{ marginLeft: 'auto', display: 'flex', gap: 8 }}>
          <Button size="small" icon="reload" loading={reading} onClick={read}>
            刷新
          </Button>
          <Button size="small" icon="folder" onClick={openLogDirectory}>
            打开目录
          </Button>
        </div>
      </div>
      {error && (
        <div className="backend-error" style={{ background: '#fef2f2', border: '1px solid #fecaca', color: '#b91c1c', borderRadius: 6, padding: '8px 12px', fontSize: 12, marginBottom: 8 }}>
          {error}
        </div>
      )}
      <div className="backend-lines" style={{ background: '#18181b', borderRadius: 8, padding: 12, fontFamily: 'ui-monospace, monospace', fontSize: 11, lineHeight: 1.6, minHeight: 80 }}>
        {reading && lines.length === 0 ? (
          <Spinner size="small" />
        ) : shown.length === 0 ? (
          <div className="backend-empty" style={{ color: '#71717a' }}>
            {search ? '没有匹配的日志' : '暂无日志'}
          </div>
        ) : (
          shown.map((l, i) => (
            <div key={i} className="backend-line" style={{ whiteSpace: 'pre-wrap', wordBreak: 'break-all' }}>
              {l.timestamp && <span style={{ color: '#52525b' }}>[{l.timestamp}] </span>}
              {l.level && <span style={{ color: BACKEND_LEVEL_COLOURS[l.level] ?? '#a1a1aa', fontWeight: 500 }}>{l.level} </span>}
              <span style={{ color: '#a1a1aa' }}>{l.raw}</span>
            </div>
          ))
        )}
      </div>
      <div style={{ marginTop: 8, fontSize: 12, color: '#71717a', display: 'flex', alignItems: 'center', gap: 6 }}>
        显示最近
        <input
          name="line-count"
          type="number"
          min={MIN_LINES}
          max={MAX_LINES}
          value={countText}
          style={{ width: 64, height: 26, border: '1px solid #e4e4e7', borderRadius: 6, padding: '0 6px' }}
          onChange={(e) => {
            setCountText(e.target.value);
            setCount(lineCount(e.target.value));
          }}
          onBlur={() => setCountText(String(count))}
        />
        行
      </div>
    </div>
  );
}

export function LogsPage() {
  const [tab, setTab] = useState<'operation' | 'backend'>('operation');
  return (
    <div className="logs-page">
      <div className="logs-tabs" role="tablist" style={{ display: 'flex', gap: 16, borderBottom: '1px solid #e4e4e7', marginBottom: 12 }}>
        {(
          [
            ['operation', '操作日志', 'file-text'],
            ['backend', '后端日志', 'robot'],
          ] as const
        ).map(([key, label, icon]) => (
          <button
            key={key}
            type="button"
            role="tab"
            aria-selected={tab === key}
            onClick={() => setTab(key)}
            style={{ border: 0, background: 'transparent', padding: '6px 2px', cursor: 'pointer', color: tab === key ? '#18181b' : '#71717a', borderBottom: tab === key ? '2px solid #18181b' : '2px solid transparent', display: 'flex', gap: 6, alignItems: 'center' }}
          >
            <Icon name={icon} /> {label}
          </button>
        ))}
      </div>
      {tab === 'operation' ? <OperationView /> : <BackendView />}
    </div>
  );
}
