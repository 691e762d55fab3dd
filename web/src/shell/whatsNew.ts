// Which release-note lines the What's New dialog shows after an update.
export const SILENT_MARKER = '<!-- pelmar:silent -->';
const MAX_LINES = 5;

const normVersion = (v: string) => v.trim().replace(/^v/i, '').toLowerCase();

export function releaseNoteLines(notes: string | null, version: string): string[] {
  if (!notes) return [];
  const text = notes.replace(/<!--[\s\S]*?-->/g, '');
  const lines = text.split(/\r?\n/);
  const sections: { name: string; body: string[] }[] = [];
  for (const line of lines) {
    const h = /^##\s+(.*)$/.exec(line);
    if (h && !line.startsWith('###')) sections.push({ name: h[1], body: [] });
    else if (sections.length) sections[sections.length - 1].body.push(line);
  }
  let body = lines;
  if (sections.length) {
    const want = normVersion(version);
    body = (sections.find((s) => normVersion(s.name) === want) ?? sections[0]).body;
  }
  const out: string[] = [];
  for (const raw of body) {
    let line = raw.trim();
    if (!line || line.startsWith('#') || line.startsWith('See the assets below')) continue;
    line = line.replace(/^[-*•]\s*/, '').replace(/\*\*(.+?)\*\*/g, '$1').trim();
    if (!line) continue;
    out.push(line);
    if (out.length === MAX_LINES) break;
  }
  return out;
}

// null: nothing to show (the caller clears the stash).
export function whatsNewLines(stash: { version: string; notes: string | null } | null): string[] | null {
  if (!stash || !stash.notes || stash.notes.includes(SILENT_MARKER)) return null;
  const lines = releaseNoteLines(stash.notes, stash.version);
  return lines.length ? lines : null;
}
