export type LoginType = 'email' | 'phone' | 'username';

export function detectLoginType(value: string): LoginType {
  if (value.includes('@')) return 'email';
  if (/^\d{7,}$/.test(value)) return 'phone';
  return 'username';
}

export const LOGIN_TYPES: Record<LoginType, { placeholder: string; icon: string; test: RegExp; message: string }> = {
  email: { placeholder: '邮箱地址', icon: 'mail', test: /^[^\s@]+@[^\s@]+\.[^\s@]+$/, message: '请输入有效的邮箱' },
  phone: { placeholder: '手机号码', icon: 'phone', test: /^\d{7,11}$/, message: '请输入有效的手机号' },
  username: { placeholder: '用户名 / 手机号', icon: 'user', test: /^[A-Za-z0-9_]{3,20}$/, message: '3-20位字母、数字或下划线' },
};

/** The first failing rule's message for an account of the given type, or null. */
export function accountError(value: string, type: LoginType): string | null {
  if (!value) return '请输入登录账号';
  return LOGIN_TYPES[type].test.test(value) ? null : LOGIN_TYPES[type].message;
}
