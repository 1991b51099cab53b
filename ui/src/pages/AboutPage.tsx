import { useState } from 'react';
import { Button, Icon } from '../kit';
import { useAppInfo } from '../lib/appInfo';
import type { Log } from '../lib/log';
import { checkForUpdates } from '../lib/updater';

export function AboutPage() {
  const { appName, appVersion } = useAppInfo();
  const [checking, setChecking] = useState(false);
  // an offer's dialog goes back to the button: no second check while it is open
  const check = async (log: Log) => {
    setChecking(true);
    try {
      return await checkForUpdates(log);
    } finally {
      setChecking(false);
    }
  };
  return (
    <div style={{ maxWidth: 360, margin: '48px auto 0', textAlign: 'center' }}>
      <div style={{ border: '1px solid #e4e4e7', borderRadius: 8, background: '#fff', padding: '32px 24px' }}>
        <div style={{ width: 48, height: 48, borderRadius: 10, background: '#f4f4f5', display: 'inline-flex', alignItems: 'center', justifyContent: 'center' }}>
          <Icon name="robot" size={22} color="#52525b" />
        </div>
        <div className="about-name" style={{ fontSize: 15, fontWeight: 600, color: '#18181b', marginTop: 14 }}>
          {appName}
        </div>
        <div className="about-version" style={{ fontSize: 12, color: '#a1a1aa', marginTop: 4 }}>
          {appVersion ? `v${appVersion}` : ''}
        </div>
        <div style={{ fontSize: 13, color: '#71717a', lineHeight: 1.6, marginTop: 12 }}>跨平台 Agent 客户端</div>
        <div style={{ marginTop: 16 }}>
          <Button size="small" icon="sync" loading={checking} onClick={check}>
            检查更新
          </Button>
        </div>
      </div>
    </div>
  );
}
