// The page's command map against the backend's own command table (ipc_harness --list-commands):
// every command the page calls exists there, with exactly the argument keys the page sends.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, expect, test } from 'vitest';
import { COMMAND_ARGS } from '../../src/commands';
import { NOT_RECORDED, RECORDED_CALLS } from '../browser/recorded-calls.mjs';

const PROGRAM = process.env.MIREL_IPC_HARNESS;

interface Listed {
  name: string;
  mode: string;
  args: string[];
}

function backendTable(): Map<string, Listed> {
  const home = mkdtempSync(path.join(os.tmpdir(), 'mirel-contract-'));
  try {
    const env: Record<string, string | undefined> = { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data`, XDG_CONFIG_HOME: `${home}/config`, XDG_CACHE_HOME: `${home}/cache`, MIREL_TEST_SANDBOX: home };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    const out = execFileSync(PROGRAM!, ['--list-commands'], { env, input: '', timeout: 60_000, stdio: ['pipe', 'pipe', 'ignore'] }).toString();
    const list = JSON.parse(out.split('\n').find((l) => l.startsWith('['))!) as Listed[];
    return new Map(list.map((c) => [c.name, c]));
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

/** What differs between the page's map and the backend's table; empty when they agree. */
function contractFaults(page: Record<string, readonly string[]>, backend: Map<string, Listed>): string[] {
  const faults: string[] = [];
  for (const [name, keys] of Object.entries(page)) {
    const listed = backend.get(name);
    if (!listed) {
      faults.push(`${name}: not a backend command`);
      continue;
    }
    const want = [...keys].sort().join(', ');
    const have = [...listed.args].sort().join(', ');
    if (want !== have) faults.push(`${name}: the page sends {${want}}, the backend reads {${have}}`);
  }
  return faults;
}

describe('command contract', () => {
  const table = (entries: [string, string[]][]) => new Map(entries.map(([name, args]) => [name, { name, mode: 'task', args }]));

  test.each([
    ['agreeing tables', { read_logs: ['count'] }, [['read_logs', ['count']]], []],
    ['a renamed command', { read_logs: ['count'] }, [['read_log', ['count']]], ['read_logs: not a backend command']],
    ['a renamed key on the backend', { read_logs: ['count'] }, [['read_logs', ['lines']]], ['read_logs: the page sends {count}, the backend reads {lines}']],
    ['a key only the page sends', { read_logs: ['count', 'x'] }, [['read_logs', ['count']]], ['read_logs: the page sends {count, x}, the backend reads {count}']],
    ['a key the page leaves out', { read_logs: [] }, [['read_logs', ['count']]], ['read_logs: the page sends {}, the backend reads {count}']],
  ] as [string, Record<string, string[]>, [string, string[]][], string[]][])('%s', (_name, page, backend, faults) => {
    expect(contractFaults(page, table(backend))).toEqual(faults);
  });

  // The browser tests hold the scripted stand-in's answers against these recorded ones.
  test('every command of the page is recorded from the backend, or says why not, with the keys the page sends', () => {
    const calls = RECORDED_CALLS({ platform: 'http://127.0.0.1:1' });
    const recorded = new Set(calls.map(([cmd]) => cmd));
    const page: Record<string, readonly string[]> = COMMAND_ARGS;
    expect({
      neither: Object.keys(page).filter((c) => !recorded.has(c) && !NOT_RECORDED[c]),
      both: Object.keys(NOT_RECORDED).filter((c) => recorded.has(c)),
      notThePages: [...recorded, ...Object.keys(NOT_RECORDED)].filter((c) => !page[c]),
      otherKeys: calls.filter(([cmd, args]) => page[cmd] && Object.keys(args).some((k) => !page[cmd].includes(k))).map(([cmd]) => cmd),
    }).toEqual({ neither: [], both: [], notThePages: [], otherKeys: [] });
  });

  test.skipIf(!PROGRAM)('every command of the page, as the backend declares it', () => {
    const backend = backendTable();
    expect(contractFaults(COMMAND_ARGS, backend)).toEqual([]);
  });
});
