// Opening things outside the page (an address in the default browser, the log directory in the
// file manager), from whichever screen offers them.
import { invoke, opener } from '../ipc';
import { message } from '../kit';

/** Opens `url` in the default browser; a failure is logged and shown, never passed on. */
export async function openInBrowser(url: string): Promise<void> {
  try {
    await opener.openUrl(url);
  } catch (e) {
    console.error('打开浏览器失败:', e);
    message.error('打开浏览器失败');
  }
}

/** Shows the log directory in the file manager; a failure is logged and shown, never passed on. */
export async function openLogDirectory(): Promise<void> {
  try {
    await invoke('open_log_directory');
  } catch (e) {
    console.error('打开日志目录失败:', e);
    message.error('打开日志目录失败');
  }
}
