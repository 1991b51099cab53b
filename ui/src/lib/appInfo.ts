import { useEffect, useState } from 'react';
import { app } from '../ipc';
import { PRODUCT_NAME } from './config';

/** The product name and version; each user sends its own pair of queries. */
export function useAppInfo() {
  const [appName, setAppName] = useState(PRODUCT_NAME);
  const [appVersion, setAppVersion] = useState('');
  useEffect(() => {
    let live = true;
    app.name().then((n) => live && typeof n === 'string' && setAppName(n), () => {});
    app.version().then((v) => live && typeof v === 'string' && setAppVersion(v), () => {});
    return () => {
      live = false;
    };
  }, []);
  return { appName, appVersion };
}
