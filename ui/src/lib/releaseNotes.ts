// Release notes as shown in the update dialog: "### " headings, "- " bullets, **bold** runs.

export const RELEASE_NOTE_MARKERS = ['Assets 中下载', '_universal.dmg', '_aarch64.dmg', '_x64.dmg', '.msi', '.nsis', '.deb', '.AppImage'];

export const DEFAULT_UPDATE_NOTE = '建议更新到最新版本以获得更好的体验。';

export interface TextRun {
  text: string;
  bold: boolean;
}
export type NoteBlock = { kind: 'heading'; text: string } | { kind: 'bullet' | 'paragraph'; runs: TextRun[] };

/** Notes that are download instructions (or empty) are replaced by the default note. */
export function notesWorthShowing(body: string | null | undefined): body is string {
  return !!body && !RELEASE_NOTE_MARKERS.some((m) => body.includes(m));
}

export function emphasisRuns(line: string): TextRun[] {
  const runs: TextRun[] = [];
  const re = /\*\*([^*]+)\*\*/g;
  let last = 0;
  for (let m = re.exec(line); m; m = re.exec(line)) {
    if (m.index > last) runs.push({ text: line.slice(last, m.index), bold: false });
    runs.push({ text: m[1], bold: true });
    last = m.index + m[0].length;
  }
  if (last < line.length) runs.push({ text: line.slice(last), bold: false });
  return runs;
}

export function parseReleaseNotes(body: string): NoteBlock[] {
  return body
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l.length > 0)
    .map((l): NoteBlock => {
      if (l.startsWith('### ')) return { kind: 'heading', text: l.slice(4) };
      if (l.startsWith('- ')) return { kind: 'bullet', runs: emphasisRuns(l.slice(2)) };
      return { kind: 'paragraph', runs: emphasisRuns(l) };
    });
}

/** Download progress text: rounded percentage (halves up), not capped; null while the total is unknown. */
export function downloadPercentText(received: number, total: number | null): string | null {
  if (!total) return null;
  return `正在下载更新包... ${Math.round((received / total) * 100)}%`;
}
