import { describe, expect, test } from 'vitest';
import { formatLogs, lineCount, parseBackendLogLine, type OperationLogEntry } from '../../src/lib/operationLog';
import { backendName, mapStatus } from '../../src/lib/permissions';

describe('backend log lines', () => {
  test.each([
    ['[2026-02-04T14:30:25.123Z] ERROR x', '2026-02-04T14:30:25.123Z', 'ERROR'],
    ['[2026-02-04T14:30:25] [mod]   warn y', '2026-02-04T14:30:25', 'WARN'],
    ['no brackets INFO here', undefined, undefined],
    ['[2026-02-04 14:30:25] INFO date with a space is no ISO time', undefined, 'INFO'],
    ['[x]trace z [2026-01-01T00:00:00Z] ERROR later', '2026-01-01T00:00:00Z', 'TRACE'],
    ['[a] ERRORS is not a level', undefined, undefined],
    // the daily files: an RFC 3339 time, the level padded to five, the target
    ['2026-12-16T10:11:12.123456Z  INFO zudad::app: [Setup] ERROR in the message', '2026-12-16T10:11:12.123456Z', 'INFO'],
    ['2026-12-16T10:11:12.123456Z ERROR base::log: x', '2026-12-16T10:11:12.123456Z', 'ERROR'],
    ['2026-12-16T10:11:12+08:00  WARN t: y', '2026-12-16T10:11:12+08:00', 'WARN'],
    ['2026-12-16T10:11:12Z DEBUG t: y', '2026-12-16T10:11:12Z', 'DEBUG'],
    ['  2026-12-16T10:11:12Z TRACE indented', undefined, undefined],
    ['2026-12-16T10:11:12Z INFORMAL is no level', '2026-12-16T10:11:12Z', undefined],
  ])('%j', (raw, timestamp, level) => {
    expect(parseBackendLogLine(raw)).toEqual({ raw, ...(timestamp ? { timestamp } : {}), ...(level ? { level } : {}) });
  });

  test.each([
    ['', 100],
    ['0', 100],
    ['500', 500],
    ['49', 50],
    ['-3', 50],
    ['100000', 1000],
    ['120.6', 121],
    ['abc', 100],
  ])('line count %j -> %d', (text, n) => expect(lineCount(text)).toBe(n));
});

describe('operation log exports', () => {
  const entries: OperationLogEntry[] = [
    { id: '2', timestamp: '2026-02-04T14:32:30Z', level: 'error', message: 'say "hi", then go', source: 'sync' },
    { id: '1', timestamp: '2026-02-04T14:30:25Z', level: 'info', message: 'plain' },
  ];
  test('CSV: header, empty source, quotes doubled', () => {
    const f = formatLogs(entries, 'csv');
    expect(f).toMatchObject({ type: 'text/csv', ext: '.csv' });
    expect(f.content).toBe('时间,级别,来源,消息\n2026-02-04T14:32:30Z,error,sync,"say ""hi"", then go"\n2026-02-04T14:30:25Z,info,,"plain"');
  });
  test('text and JSON; an unknown format is JSON', () => {
    expect(formatLogs(entries, 'txt').content).toBe('[2026-02-04T14:32:30Z] [ERROR] [sync] say "hi", then go\n[2026-02-04T14:30:25Z] [INFO] plain');
    expect(JSON.parse(formatLogs(entries, 'yaml').content)).toEqual(entries);
    expect(formatLogs(entries, 'json').content).toBe(JSON.stringify(entries, null, 2));
  });
});

describe('permission statuses', () => {
  test.each([
    ['Authorized', 'granted'],
    ['Denied', 'denied'],
    ['Restricted', 'denied'],
    ['Unavailable', 'unknown'],
    ['NotDetermined', 'pending'],
    ['authorized', 'pending'],
    [null, 'pending'],
  ])('%j -> %s', (s, ui) => expect(mapStatus(s)).toBe(ui));
  test('only file access has another backend name', () => {
    expect(backendName('file_access')).toBe('file_system_read');
    expect(backendName('screen_recording')).toBe('screen_recording');
  });
});
