import { LoginForm } from '../auth/LoginForm';
import type { PageProps } from '../tabs';

/** The account area of the client page; the service list joins it here. */
export function ClientPage(_props: PageProps) {
  return (
    <div>
      <div className="section">
        <LoginForm />
      </div>
    </div>
  );
}
