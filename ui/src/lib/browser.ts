// Opening things outside the page (an address in the default browser, the log directory in the
// file manager), from whichever screen offers them.
import { invoke, opener } from '../ipc';
import { message } from '../kit';
import type { Log } from './log';

/** Opens `url` in the default browser; a failure is logged and shown, never passed on. */
export async function openInBrowser(url: string, log: Log): Promise<void> {
  try {
    await opener.openUrl(url);
  } catch (e) {
    log.error('打开浏览器失败:', e);
    message.error({ content: '打开浏览器失败', by: log });
  }
}

/** Shows the log directory in the file manager; a failure is logged and shown, never passed on. */
export async function openLogDirectory(log: Log): Promise<void> {
  try {
    await invoke('open_log_directory');
  } catch (e) {
    log.error('打开日志目录失败:', e);
    message.error({ content: '打开日志目录失败', by: log });
  }
}
