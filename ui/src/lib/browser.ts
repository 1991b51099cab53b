// Opening an address in the user's default browser, from whichever screen offers it.
import { opener } from '../ipc';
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
