// Saving the service settings (ports and workspace) and restarting every service with them.
import { errorText } from '../ipc';
import { message } from '../kit/feedback';
import { preCheckText, restartAllServices } from './deps';
import type { Log } from './log';
import { saveStep1Config } from './store';

export interface ServiceSettings {
  agentPort: number;
  proxyPort: number;
  fileServerPort: number;
  workspaceDir: string;
}

export type SaveOutcome = { outcome: 'saved' | 'save-failed' | 'restart-failed'; text: string };

/** Ports must be whole numbers in 1-65535: the backend refuses anything else. */
export function portsValid(s: ServiceSettings): boolean {
  return [s.agentPort, s.proxyPort, s.fileServerPort].every((p) => Number.isInteger(p) && p >= 1 && p <= 65535);
}

/**
 * Writes the settings, then restarts, as the action `log` belongs to. A restart that fails after a
 * successful write says so, so the user knows the new values are kept and only the services need
 * attention.
 */
export async function saveSettingsAndRestart(s: ServiceSettings, log: Log): Promise<SaveOutcome> {
  let result: SaveOutcome;
  if (!portsValid(s)) {
    result = { outcome: 'save-failed', text: '保存配置失败' };
    message.error({ content: result.text, by: log });
    return result;
  }
  try {
    await saveStep1Config({ agentPort: s.agentPort, proxyPort: s.proxyPort, fileServerPort: s.fileServerPort, workspaceDir: s.workspaceDir }, log);
  } catch {
    message.destroy();
    result = { outcome: 'save-failed', text: '保存配置失败' };
    message.error({ content: result.text, by: log });
    return result;
  }
  message.loading({ content: '正在重启服务...', duration: 0, by: log });
  try {
    const found = preCheckText(await restartAllServices(log));
    message.destroy();
    if (found) {
      result = { outcome: 'saved', text: `配置已保存，服务已重启，但${found}` };
      message.warning({ content: result.text, by: log });
    } else {
      result = { outcome: 'saved', text: '配置已保存，服务已重启' };
      message.success({ content: result.text, by: log });
    }
  } catch (e) {
    result = { outcome: 'restart-failed', text: `配置已保存，但服务重启失败: ${errorText(e)}` };
    message.destroy();
    message.error({ content: result.text, by: log });
  }
  return result;
}
