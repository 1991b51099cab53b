// The main window's pages by tab key. A page gets a callback that switches the active tab; only the
// active page is mounted, so its timers and listeners end when another tab is chosen.
import type { ComponentType } from 'react';
import { getCurrentPlatform } from './lib/platformInfo';
import { AboutPage } from './pages/AboutPage';
import { ClientPage } from './pages/ClientPage';
import { DependenciesPage } from './pages/DependenciesPage';
import { LogsPage } from './pages/LogsPage';
import { PermissionsPage } from './pages/PermissionsPage';
import { SettingsPage } from './pages/SettingsPage';

export type TabKey = 'client' | 'settings' | 'dependencies' | 'permissions' | 'logs' | 'about';

export interface PageProps {
  onNavigate: (key: TabKey) => void;
}

interface TabDef {
  label: string;
  icon: string;
  page: ComponentType<PageProps>;
  /** Reachable only through the navigation event. */
  hidden?: boolean;
  macOnly?: boolean;
}

export const TABS: Record<TabKey, TabDef> = {
  client: { label: '客户端', icon: 'dashboard', page: ClientPage },
  settings: { label: '设置', icon: 'setting', page: SettingsPage },
  dependencies: { label: '依赖', icon: 'folder', page: DependenciesPage },
  permissions: { label: '授权', icon: 'safety', page: PermissionsPage, macOnly: true },
  logs: { label: '日志', icon: 'info-circle', page: LogsPage, hidden: true },
  about: { label: '关于', icon: 'info-circle', page: AboutPage },
};

const ORDER: TabKey[] = ['client', 'settings', 'dependencies', 'permissions', 'logs', 'about'];

function available(key: TabKey): boolean {
  return !TABS[key].macOnly || getCurrentPlatform() === 'macos';
}

export function menuTabs(): TabKey[] {
  return ORDER.filter((k) => !TABS[k].hidden && available(k));
}

export function isValidTab(key: unknown): key is TabKey {
  return typeof key === 'string' && (ORDER as string[]).includes(key) && available(key as TabKey);
}
