// Frames of the vault sync socket. Every decoder is strict: a frame that does
// not match its format is dropped (null), so a newer server can add frames or
// fields without harming this client.
import { presenceColor } from '../ipc';

export const CLIENT_CAPS = ['voice', 'revocation-batches', 'bulk-regrant', 'member-removed', 'invitations'] as const;

export interface HelloFields {
  token: string;
  manifest: Record<string, string>;
  priority: string[];
  files?: string[];
  held?: string[];
  mode?: 'live-only';
  origin: string;
  caps: readonly string[];
}

export interface PresenceFields {
  docId: string | null;
  name: string;
  color: string;
  status: string;
}

export type ServerFrame =
  | {
      t: 'ready';
      empty?: string[];
      behind?: string[];
      revoked?: string[];
      tombstones?: string[];
      covered?: string[];
      emptyTruncated?: true;
      behindTruncated?: true;
      revokedTruncated?: true;
      tombstonesTruncated?: true;
      coveredTruncated?: true;
    }
  | { t: 'bootstrap' }
  | { t: 'revoked'; docIds: string[] }
  | { t: 'reauth' }
  | { t: 'registry'; meta?: true }
  | { t: 'activity' }
  | { t: 'member-removed'; orgId: string; userId: string; reason: 'removed' | 'left' }
  | { t: 'invitation'; invitationId: string; orgId: string; orgName: string; inviterName: string; role: string }
  | { t: 'invitation-gone'; invitationId: string }
  | { t: 'member'; name: string }
  | { t: 'org'; name?: string; logo?: string | null }
  | { t: 'appearance-changed'; orgId?: string; settings: unknown; updatedAt?: string }
  | { t: 'presence'; userId: string; docId: string | null; name: string; color: string; status: string }
  | { t: 'rejected'; docId: string; reason: 'read_only' }
  | { t: 'version-available'; version: string }
  | { t: 'brake'; held: boolean; until?: number; count?: number }
  | { t: 'drop'; docId: string }
  | { t: 'err'; message: string };

export interface VoiceHeader {
  s: string;
  n: number;
  f?: 1;
  fmt?: string;
  sr?: number;
  u?: string;
  m?: string;
  c?: string;
}

export const encodeHello = (fields: HelloFields) => JSON.stringify({ t: 'hello', ...fields });
export const encodePresence = (fields: PresenceFields) => JSON.stringify({ t: 'presence', ...fields });

const isText = (v: unknown): v is string => typeof v === 'string';
const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v.length > 0;
const finiteAtLeast0 = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0;

const READY_LISTS = ['empty', 'behind', 'revoked', 'tombstones', 'covered'] as const;

function decodeReady(o: Record<string, unknown>): ServerFrame {
  const out: Record<string, unknown> = { t: 'ready' };
  for (const k of READY_LISTS) {
    const v = o[k];
    if (Array.isArray(v)) {
      const kept = v.filter(nonEmpty);
      if (kept.length) out[k] = kept;
    }
  }
  for (const k of READY_LISTS) if (o[`${k}Truncated`] === true) out[`${k}Truncated`] = true;
  return out as ServerFrame;
}

export function decodeServerFrame(text: string): ServerFrame | null {
  let o: unknown;
  try {
    o = JSON.parse(text);
  } catch {
    return null;
  }
  if (!o || typeof o !== 'object' || Array.isArray(o)) return null;
  const f = o as Record<string, unknown>;
  const t = (typeof f.t === 'string' ? f.t : f.type === 'appearance-changed' ? 'appearance-changed' : '') as ServerFrame['t'];
  switch (t) {
    case 'ready':
      return decodeReady(f);
    case 'bootstrap':
    case 'reauth':
    case 'activity':
      return { t };
    case 'revoked': {
      const ids = f.docIds;
      if (!Array.isArray(ids) || ids.length > 2000 || !ids.every(nonEmpty)) return null;
      return { t, docIds: ids as string[] };
    }
    case 'registry':
      return f.meta === true ? { t, meta: true } : { t };
    case 'member-removed':
      if (!nonEmpty(f.orgId) || !nonEmpty(f.userId) || (f.reason !== 'removed' && f.reason !== 'left')) return null;
      return { t, orgId: f.orgId, userId: f.userId, reason: f.reason };
    case 'invitation':
      if (!isText(f.invitationId)) return null;
      return {
        t,
        invitationId: f.invitationId,
        orgId: isText(f.orgId) ? f.orgId : '',
        orgName: isText(f.orgName) ? f.orgName : '',
        inviterName: isText(f.inviterName) ? f.inviterName : '',
        role: nonEmpty(f.role) ? f.role : 'member',
      };
    case 'invitation-gone':
      return isText(f.invitationId) ? { t, invitationId: f.invitationId } : null;
    case 'member':
      return isText(f.name) ? { t, name: f.name } : null;
    case 'org': {
      const out: { t: 'org'; name?: string; logo?: string | null } = { t };
      if (isText(f.name)) out.name = f.name;
      if (isText(f.logo) || f.logo === null) out.logo = f.logo;
      return out;
    }
    case 'appearance-changed': {
      const out: { t: 'appearance-changed'; orgId?: string; settings: unknown; updatedAt?: string } = {
        t,
        // the store reads them; none reads as an empty set
        settings: f.settings ?? {},
      };
      if (isText(f.orgId)) out.orgId = f.orgId;
      if (isText(f.updatedAt)) out.updatedAt = f.updatedAt;
      return out;
    }
    case 'presence': {
      const docId = f.docId === undefined ? null : f.docId;
      if (!isText(f.userId) || !(docId === null || isText(docId)) || !isText(f.name) || !isText(f.color) || !isText(f.status)) return null;
      // Peers' names and colours reach text and CSS: only plain values pass.
      return { t, userId: f.userId, docId, name: safeName(f.name), color: safeColor(f.color) ?? presenceColor(f.userId), status: f.status };
    }
    case 'rejected':
      return nonEmpty(f.docId) && f.reason === 'read_only' ? { t, docId: f.docId, reason: 'read_only' } : null;
    case 'version-available':
      return isText(f.version) && f.version.length >= 1 && f.version.length <= 64 ? { t, version: f.version } : null;
    case 'brake': {
      if (typeof f.held !== 'boolean') return null;
      if (!f.held) return { t, held: false };
      const out: { t: 'brake'; held: boolean; until?: number; count?: number } = { t, held: true };
      if (finiteAtLeast0(f.until)) out.until = f.until;
      if (finiteAtLeast0(f.count)) out.count = Math.floor(f.count);
      return out;
    }
    case 'drop':
      return isText(f.docId) ? { t, docId: f.docId } : null;
    case 'err':
      return isText(f.message) ? { t, message: f.message } : null;
    default:
      return null;
  }
}

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder('utf-8', { fatal: true });

/** A binary message as bytes: array buffers and typed-array views over their own window; anything else null. */
export function asBytes(data: unknown): Uint8Array | null {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

export function decodeUpdateFrame(bytes: Uint8Array): { docId: string; update: Uint8Array } | null {
  if (bytes.length < 2) return null;
  const len = (bytes[0] << 8) | bytes[1];
  if (bytes.length < 2 + len) return null;
  let docId: string;
  try {
    docId = fromUtf8.decode(bytes.subarray(2, 2 + len));
  } catch {
    return null;
  }
  return { docId, update: bytes.subarray(2 + len) };
}

/** Test and tool side of the update frame. */
export function encodeUpdateFrame(docId: string, update: Uint8Array): Uint8Array {
  const id = utf8.encode(docId);
  const out = new Uint8Array(2 + id.length + update.length);
  out[0] = id.length >> 8;
  out[1] = id.length & 0xff;
  out.set(id, 2);
  out.set(update, 2 + id.length);
  return out;
}

export function encodeVoiceFrame(header: VoiceHeader, audio: Uint8Array): Uint8Array {
  const h = utf8.encode(JSON.stringify(header));
  if (h.length > 0xffff) throw new Error('voice header too long');
  const out = new Uint8Array(3 + h.length + audio.length);
  out[0] = 1;
  out[1] = h.length >> 8;
  out[2] = h.length & 0xff;
  out.set(h, 3);
  out.set(audio, 3 + h.length);
  return out;
}

export const isVoiceFrame = (bytes: Uint8Array) => bytes.length > 0 && bytes[0] === 1;

export function decodeVoiceFrame(bytes: Uint8Array): { header: VoiceHeader; audio: Uint8Array } | null {
  if (bytes.length < 3 || bytes[0] !== 1) return null;
  const hl = (bytes[1] << 8) | bytes[2];
  if (bytes.length < 3 + hl) return null;
  let o: unknown;
  try {
    o = JSON.parse(fromUtf8.decode(bytes.subarray(3, 3 + hl)));
  } catch {
    return null;
  }
  if (!o || typeof o !== 'object' || Array.isArray(o)) return null;
  const r = o as Record<string, unknown>;
  if (!nonEmpty(r.s) || !Number.isInteger(r.n) || (r.n as number) < 0 || !nonEmpty(r.u)) return null;
  const header: VoiceHeader = { s: r.s, n: r.n as number, u: r.u };
  if (r.f === 1) header.f = 1;
  if (isText(r.fmt)) header.fmt = r.fmt;
  if (typeof r.sr === 'number') header.sr = r.sr;
  if (isText(r.m)) header.m = r.m;
  if (isText(r.c)) header.c = r.c;
  return { header, audio: bytes.subarray(3 + hl) };
}

export function bytesToBase64(bytes: Uint8Array): string {
  // the engine's own encoder, where it has one, spares a string of the bytes first (a first upload encodes every note's state)
  const native = (bytes as Uint8Array & { toBase64?: () => string }).toBase64;
  if (native) return native.call(bytes);
  let s = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) s += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(s);
}

/** The socket address for a path under the server's base URL; null when the base URL does not parse. */
export function socketUrl(baseUrl: string, path: string): string | null {
  let u: URL;
  try {
    u = new URL(baseUrl);
  } catch {
    return null;
  }
  u.protocol = u.protocol === 'https:' ? 'wss:' : 'ws:';
  u.pathname = u.pathname.replace(/\/+$/, '') + path;
  return u.toString().replace(/\/+$/, '');
}

/** Peer-supplied display values reach CSS and text: only #rgb / #rrggbb colours pass. */
export function safeColor(v: unknown): string | null {
  return typeof v === 'string' && /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(v) ? v : null;
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/g;
export function safeName(v: unknown): string {
  if (typeof v !== 'string') return '';
  return Array.from(v.replace(CONTROL, '')).slice(0, 64).join('');
}
