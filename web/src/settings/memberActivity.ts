// A member's activity trail on their profile: the summary line, days, and
// runs of edits or creations folded into one entry.

export interface MemberEvent {
  type: string;
  at: number;
  note?: string;
  folder?: string;
}
export interface TrailEntry {
  kind: 'single' | 'fold';
  type: string;
  events: MemberEvent[];
}
export interface TrailDay {
  label: string;
  entries: TrailEntry[];
}
const FOLD_AFTER = 3;
const DAY_MS = 86_400_000;

export function readEvent(r: unknown): MemberEvent | null {
  if (!r || typeof r !== 'object') return null;
  const o = r as Record<string, unknown>;
  const at = typeof o.at === 'string' ? Date.parse(o.at) : typeof o.at === 'number' ? o.at : NaN;
  if (typeof o.type !== 'string' || !Number.isFinite(at)) return null;
  const e: MemberEvent = { type: o.type, at };
  if (typeof o.note === 'string') e.note = o.note;
  if (typeof o.folder === 'string') e.folder = o.folder;
  return e;
}

const dayStart = (t: number) => {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};
export function dayLabel(t: number, now: number): string {
  const diff = Math.round((dayStart(now) - dayStart(t)) / DAY_MS);
  if (diff === 0) return 'Today';
  if (diff === 1) return 'Yesterday';
  return new Date(t).toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
}

/** Newest first, by day; more than three edits (or creations) in a row on one day fold into one entry. */
export function buildTrail(events: MemberEvent[], now: number): TrailDay[] {
  const sorted = [...events].sort((a, b) => b.at - a.at);
  const days: TrailDay[] = [];
  for (const e of sorted) {
    const label = dayLabel(e.at, now);
    let day = days[days.length - 1];
    if (!day || day.label !== label) days.push((day = { label, entries: [] }));
    const last = day.entries[day.entries.length - 1];
    if (last && last.type === e.type && (e.type === 'edited' || e.type === 'created')) last.events.push(e);
    else day.entries.push({ kind: 'single', type: e.type, events: [e] });
  }
  for (const d of days) {
    d.entries = d.entries.flatMap((en): TrailEntry[] =>
      en.events.length > FOLD_AFTER ? [{ ...en, kind: 'fold' as const }] : en.events.map((ev) => ({ kind: 'single' as const, type: en.type, events: [ev] })));
  }
  return days;
}

const names = (evs: MemberEvent[]) => {
  const n = evs.map((e) => e.note ?? 'a note');
  if (n.length <= 3) return n.length === 1 ? n[0] : `${n.slice(0, -1).join(', ')} and ${n[n.length - 1]}`;
  return `${n.slice(0, 3).join(', ')} and ${n.length - 3} more`;
};
export function foldText(entry: TrailEntry, self: boolean, who: string): string {
  const n = entry.events.length;
  if (entry.type === 'created') {
    const folders = new Set(entry.events.map((e) => e.folder ?? ''));
    const where = folders.size === 1 && [...folders][0] ? ` in ${[...folders][0]}` : '';
    return `${self ? 'You created' : `${who} created`} ${n} notes${where}`.replace(/^(\w)/, (c) => c.toUpperCase());
  }
  return `${self ? 'You' : who} edited ${n} notes — ${names(entry.events)}`;
}

export function activitySummary(events: MemberEvent[], joinedAt: number | null, now: number, limitHit: boolean): string {
  const parts: string[] = [];
  if (joinedAt !== null) {
    const days = Math.floor((now - joinedAt) / DAY_MS);
    parts.push(days < 1 ? 'Joined today' : `Active for ${days} day${days === 1 ? '' : 's'}`);
  }
  const edits = events.filter((e) => e.type === 'edited').length;
  const created = events.filter((e) => e.type === 'created').length;
  parts.push(`${edits} edit${edits === 1 ? '' : 's'}`, `${created} note${created === 1 ? '' : 's'} created`);
  return parts.join(' · ') + (limitHit ? ' in the last 50 events' : '');
}
