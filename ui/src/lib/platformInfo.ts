export type PlatformName = 'macos' | 'windows' | 'linux' | 'unknown';

export function platformFromText(text: string): PlatformName {
  const p = text.toLowerCase();
  if (p.includes('mac') || p.includes('darwin')) return 'macos';
  if (p.includes('win')) return 'windows';
  if (p.includes('linux')) return 'linux';
  return 'unknown';
}

export function getCurrentPlatform(): PlatformName {
  const nav = navigator as Navigator & { userAgentData?: { platform?: string } };
  return platformFromText(nav.userAgentData?.platform || navigator.platform || '');
}
