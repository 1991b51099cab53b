// Update check, offer and installation through the updater and process plugins.
import { errorText, processPlugin, updater, type UpdateInfo } from '../ipc';
import { message, modal, type DialogHandle } from '../kit/feedback';
import type { Log } from './log';
import { DEFAULT_UPDATE_NOTE, downloadPercentText, notesWorthShowing, parseReleaseNotes, type TextRun } from './releaseNotes';

export const RESTART_DELAY_MS = 1000;

function Runs({ runs }: { runs: TextRun[] }) {
  return (
    <>
      {runs.map((r, i) => (r.bold ? <strong key={i}>{r.text}</strong> : <span key={i}>{r.text}</span>))}
    </>
  );
}

export function renderReleaseNotes(body: string) {
  const blocks = parseReleaseNotes(body);
  return (
    <div className="release-notes" style={{ maxHeight: 300, overflowY: 'auto' }}>
      {blocks.map((b, i) =>
        b.kind === 'heading' ? (
          <div key={i} style={{ fontWeight: 600, marginBottom: 4, marginTop: i === 0 ? 0 : 12 }}>
            {b.text}
          </div>
        ) : b.kind === 'bullet' ? (
          <div key={i} style={{ paddingLeft: 16, lineHeight: '24px' }}>
            • <Runs runs={b.runs} />
          </div>
        ) : (
          <div key={i} style={{ lineHeight: '24px' }}>
            <Runs runs={b.runs} />
          </div>
        ),
      )}
    </div>
  );
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The offer's "立即更新": `log` is that button's action's. */
export async function installUpdate(_update: UpdateInfo, log: Log): Promise<void> {
  const progress = modal.info({ title: '正在更新...', content: '正在下载更新包，请稍候...', locked: true, by: log });
  try {
    let received = 0;
    let total: number | null = null;
    await updater.downloadAndInstall((e) => {
      if (e.event === 'Started') {
        total = e.data?.contentLength ?? null;
        console.log(`[Updater] 开始下载, 大小: ${total} bytes`);
      } else if (e.event === 'Progress') {
        received += e.data.chunkLength;
        const text = downloadPercentText(received, total);
        if (text) progress.update({ content: text });
      } else if (e.event === 'Finished') {
        console.log('[Updater] 下载完成');
        progress.update({ content: '下载完成，正在安装...' });
      }
    });
    progress.update({ content: '更新完成，即将重启应用...' });
    await sleep(RESTART_DELAY_MS);
    await processPlugin.restart();
  } catch (e) {
    progress.destroy();
    log.error('[Updater] 更新失败:', e);
    modal.error({ title: '更新失败', content: `更新过程中出现错误: ${errorText(e)}`, by: log });
  }
}

export function showUpdateDialog(update: UpdateInfo): DialogHandle {
  const content = notesWorthShowing(update.body) ? renderReleaseNotes(update.body) : DEFAULT_UPDATE_NOTE;
  return modal.confirm({
    title: `发现新版本 v${update.version}`,
    content,
    width: 440,
    okText: '立即更新',
    cancelText: '稍后再说',
    onOk: (log) => installUpdate(update, log),
  });
}

/**
 * One check, as `log`'s action ("检查更新") or as background work: the start-up's check passes
 * `background` and `silent`, which keeps the outcome messages out (only logged). Answers the
 * offer's dialog when there is one.
 */
export async function checkForUpdates(log: Log, opts: { silent?: boolean } = {}): Promise<DialogHandle | undefined> {
  try {
    const update = await updater.check();
    if (!update) {
      console.log('[Updater] 当前已是最新版本');
      if (!opts.silent) message.success('当前已是最新版本');
      return;
    }
    console.log('[Updater] 发现新版本: ' + update.version);
    return showUpdateDialog(update);
  } catch (e) {
    log.error('[Updater] 检查更新失败:', e);
    if (!opts.silent) message.error({ content: '检查更新失败，请检查网络连接', by: log });
  }
}
