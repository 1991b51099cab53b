/** Absolute on any desktop system: "/x", "\\\\server", "//server" or a drive letter "C:". */
export function isAbsolutePath(value: string): boolean {
  const v = value.trim();
  if (!v) return false;
  return v.startsWith('/') || v.startsWith('\\\\') || v.startsWith('//') || /^[a-zA-Z]:/.test(v);
}

/** Trims, drops one pair of surrounding quotes, and removes trailing separators (a lone "/" stays). */
export function normalizePath(value: string): string {
  let v = value.trim();
  if (v.startsWith('"') || v.startsWith("'")) v = v.slice(1);
  if (v.endsWith('"') || v.endsWith("'")) v = v.slice(0, -1);
  if (v.length <= 1) return v;
  return v.replace(/[/\\]+$/, '');
}
