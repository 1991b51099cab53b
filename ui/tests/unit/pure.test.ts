import { describe, expect, test } from 'vitest';
import { statusFromServices } from '../../src/hooks/useServiceStatus';
import { accountError, detectLoginType } from '../../src/auth/loginType';
import { isSecurePlatformAddress, normalizeDomain, sessionAddress } from '../../src/lib/auth';
import { isNewerVersion, notReady, preCheckText, type DependencyRow } from '../../src/lib/deps';
import { isAbsolutePath, normalizePath } from '../../src/lib/paths';
import { platformFromText } from '../../src/lib/platformInfo';
import { downloadPercentText, notesWorthShowing, parseReleaseNotes } from '../../src/lib/releaseNotes';
import { savedKeyHostPart, savedKeyName } from '../../src/lib/storeKeys';

describe('platform address', () => {
  test.each([
    ['example.com', 'https://example.com'],
    ['  example.com/// ', 'https://example.com'],
    ['HTTP://Example.com/', 'HTTP://Example.com'],
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['///', 'https://'],
    ['   ', ''],
    ['', ''],
  ])('normalizeDomain(%j) = %j', (input, out) => expect(normalizeDomain(input)).toBe(out));

  test.each([
    ['https://Platform.Example.com:8443/base', 'platform.example.com'],
    ['http://127.0.0.1:60000', '127.0.0.1'],
    ['https://', ''],
    ['not a url:9000/x', 'not a url_9000_x'],
  ])('savedKeyHostPart(%j) = %j', (address, host) => expect(savedKeyHostPart(address)).toBe(host));

  test('saved key name joins host and user as entered', () => {
    expect(savedKeyName('https://p.example.com:443', 'Alice@x.com')).toBe('auth.saved_keys.p.example.com_Alice@x.com');
  });

  test.each([
    ['https://p.example.com', true],
    ['http://127.0.0.1:9', true],
    ['http://127.8.9.10', true],
    ['http://localhost:3000', true],
    ['http://[::1]:80', true],
    ['http://p.example.com', false],
    ['http://127.0.0.1.evil.test', false],
    ['ftp://p.example.com', false],
    ['https://', false],
  ])('secure platform address %j: %j', (a, ok) => expect(isSecurePlatformAddress(a)).toBe(ok));

  test('session address', () => {
    expect(sessionAddress('https://p.example.com//', 7)).toBe('https://p.example.com/api/sandbox/config/redirect/7');
    expect(sessionAddress('https://p.example.com', undefined)).toBe('');
    expect(sessionAddress('', 'u1')).toBe('');
  });
});

test.each([
  ['1.2.3', '1.2.10', true],
  ['1.10.0', '1.9.9', false],
  ['1.2', '1.2.0', false],
  ['1.2.3-beta', '1.2.1', true],
  ['1.2.3', '1.2.3', false],
  ['0.9', '1', true],
  ['', '0.0.1', true],
])('isNewerVersion(%j, %j) = %j', (current, latest, out) => expect(isNewerVersion(current, latest)).toBe(out));

// A check that failed is no state: its package is neither missing nor there, and the reason is said.
describe('what a restart\'s pre-check found', () => {
  const row = (displayName: string, status: DependencyRow['status'], errorMessage?: string, required = true): DependencyRow => ({
    name: displayName,
    displayName,
    type: 'npm-local',
    description: '',
    required,
    status,
    errorMessage,
  });
  test.each([
    ['all there', [row('A', 'installed'), row('B', 'bundled')], [], [], null],
    ['missing and too old', [row('A', 'missing'), row('Node.js', 'outdated')], ['A', 'Node.js'], [], '缺少必需依赖: A、Node.js'],
    ['checks that failed, one reason once', [row('A', 'error', 'npm 目录无法读取'), row('B', 'error', 'npm 目录无法读取')], [], ['A', 'B'], '检测依赖失败: npm 目录无法读取'],
    ['both', [row('A', 'missing'), row('B', 'error', '超时')], ['A'], ['B'], '缺少必需依赖: A，检测依赖失败: 超时'],
    ['not required', [row('A', 'missing', undefined, false)], [], [], null],
  ])('%s', (_name, rows, missing, unchecked, text) => {
    const found = notReady(rows);
    expect(found.missing.map((r) => r.displayName)).toEqual(missing);
    expect(found.unchecked.map((r) => r.displayName)).toEqual(unchecked);
    expect(preCheckText({ missing: found.missing.map((r) => r.displayName), unchecked: found.unchecked.map((r) => r.errorMessage ?? '') })).toBe(text);
  });
});

describe('release notes', () => {
  test('headings, bullets with bold runs, paragraphs', () => {
    expect(parseReleaseNotes('### Fixes\n\n  - the **word** rest  \n#### not a heading\nplain **a** and **b**')).toEqual([
      { kind: 'heading', text: 'Fixes' },
      { kind: 'bullet', runs: [{ text: 'the ', bold: false }, { text: 'word', bold: true }, { text: ' rest', bold: false }] },
      { kind: 'paragraph', runs: [{ text: '#### not a heading', bold: false }] },
      {
        kind: 'paragraph',
        runs: [
          { text: 'plain ', bold: false },
          { text: 'a', bold: true },
          { text: ' and ', bold: false },
          { text: 'b', bold: true },
        ],
      },
    ]);
  });

  test('unbalanced or empty emphasis stays as typed', () => {
    expect(parseReleaseNotes('a **b* c ****')).toEqual([{ kind: 'paragraph', runs: [{ text: 'a **b* c ****', bold: false }] }]);
  });

  test.each([
    [undefined, false],
    ['', false],
    ['Download from Assets 中下载', false],
    ['app_x64.dmg', false],
    ['pkg.AppImage', false],
    ['pkg.appimage', true],
    ['### New', true],
  ])('notes %j worth showing: %j', (body, shown) => expect(notesWorthShowing(body)).toBe(shown));

  test('download percentages round half up and are not capped', () => {
    expect([333, 666, 1000, 1200].map((r) => downloadPercentText(r, 1000))).toEqual([
      '正在下载更新包... 33%',
      '正在下载更新包... 67%',
      '正在下载更新包... 100%',
      '正在下载更新包... 120%',
    ]);
    expect(downloadPercentText(5, 200)).toBe('正在下载更新包... 3%');
    expect(downloadPercentText(500, null)).toBeNull();
    expect(downloadPercentText(500, 0)).toBeNull();
  });
});

describe('workspace path', () => {
  test.each([
    ['/abs', true],
    ['C:', true],
    ['d:\\x', true],
    ['\\\\server\\share', true],
    ['//server/share', true],
    ['relative/x', false],
    ['"/quoted"', false],
    ['   ', false],
  ])('isAbsolutePath(%j) = %j', (v, ok) => expect(isAbsolutePath(v)).toBe(ok));

  test.each([
    ['"/Users/me/ws/"', '/Users/me/ws'],
    ["'C:\\ws\\\\'", 'C:\\ws'],
    ['/', '/'],
    ['  /a//  ', '/a'],
    ['"/"', '/'],
  ])('normalizePath(%j) = %j', (v, out) => expect(normalizePath(v)).toBe(out));
});

test.each([
  ['12345678901', 'phone', null],
  ['123456789012', 'phone', '请输入有效的手机号'],
  ['123456', 'username', null],
  ['me@example.com', 'email', null],
  ['me@', 'email', '请输入有效的邮箱'],
  ['ab', 'username', '3-20位字母、数字或下划线'],
  ['', 'username', '请输入登录账号'],
] as const)('account %j is %s (%j)', (value, type, error) => {
  if (value) expect(detectLoginType(value)).toBe(type);
  expect(accountError(value, type)).toBe(error);
});

test.each([
  [['Running', 'Running', 'Running', 'Starting'], 'starting'],
  [['Running', 'Running', 'Running', 'Running'], 'running'],
  [['Running', 'Running', 'Stopped', 'Stopped'], 'busy'],
  [['Stopped', 'Stopped'], 'stopped'],
  [[], 'stopped'],
  [['Running', 'Error("bind failed")'], 'error'],
  [['Stopping', 'Error'], 'error'],
])('header status of %j is %s', (states, status) => {
  expect(statusFromServices(states.map((state) => ({ service_type: 'X', state })))).toBe(status);
});

test.each([
  ['MacIntel', 'macos'],
  ['Darwin', 'macos'],
  ['Win32', 'windows'],
  ['Linux x86_64', 'linux'],
  ['', 'unknown'],
])('platform %j is %s', (text, out) => expect(platformFromText(text)).toBe(out));
