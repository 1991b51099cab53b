import { Alert } from '../kit';

/** Stand-in for a page that has not been built yet. */
export function PendingPage() {
  return <Alert type="info" message="此页面尚未提供" />;
}
