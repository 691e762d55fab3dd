// The vault channel /vault-sync: a checked hello, the ready verdict with its
// backfill, relayed updates, presence and voice, and the change frames.
import { WebSocketServer } from 'ws';
import * as Y from 'yjs';
import { decodeSv, svCovers, svEmpty } from './docs.mjs';

const HELLO_MS = 10_000;
const COLORS = ['#6366f1', '#3b82f6', '#0ea5e9', '#06b6d4', '#14b8a6', '#10b981', '#22c55e', '#84cc16', '#a855f7', '#8b5cf6', '#d946ef', '#ec4899'];

const presenceFrame = (peer) => JSON.stringify({ t: 'presence', userId: peer.user.id, ...peer.presence });

// The presence colour of a user id (FNV-1a over UTF-16 code units).
export function presenceColor(id) {
  if (!id) return COLORS[0];
  let h = 2166136261;
  for (let i = 0; i < id.length; i++) {
    h ^= id.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return COLORS[h % 12];
}

export function encodeUpdateFrame(docId, update) {
  const id = Buffer.from(docId, 'utf8');
  const head = Buffer.alloc(2);
  head.writeUInt16BE(id.length, 0);
  return Buffer.concat([head, id, Buffer.from(update.buffer, update.byteOffset, update.length)]);
}

export function decodeVoiceFrame(buf) {
  if (buf.length < 3 || buf[0] !== 1) return null;
  const h = buf.readUInt16BE(1);
  if (buf.length < 3 + h) return null;
  let header;
  try {
    header = JSON.parse(buf.subarray(3, 3 + h).toString('utf8'));
  } catch {
    return null;
  }
  if (!header || typeof header !== 'object' || Array.isArray(header) || typeof header.s !== 'string' || !header.s || !Number.isInteger(header.n) || header.n < 0) return null;
  return { header, audio: buf.subarray(3 + h) };
}

export function encodeVoiceFrame(header, audio) {
  const json = Buffer.from(JSON.stringify(header), 'utf8');
  const head = Buffer.alloc(3);
  head[0] = 1;
  head.writeUInt16BE(json.length, 1);
  return Buffer.concat([head, json, audio]);
}

const ids = (list) => (Array.isArray(list) ? list.filter((x) => typeof x === 'string' && x) : []);

export class Hub {
  constructor(app) {
    this.app = app;
    this.model = app.model;
    this.docs = app.model.docs;
    this.sockets = new Set();
    this.heldBackfills = [];
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 16 * 1024 * 1024 });
    app.upgrades.set('/vault-sync', (req, socket, head) => this.wss.handleUpgrade(req, socket, head, (ws) => this.#accept(ws)));
    app.closers.push(() => this.close());
    this.#listen();
  }

  get listCap() {
    return this.app.settings?.readyListCap ?? 5000;
  }

  close() {
    for (const s of this.sockets) s.ws.terminate();
    this.wss.close();
  }

  #accept(ws) {
    const peer = { ws, user: null, vaultId: null, origin: null, presence: null };
    const timer = setTimeout(() => ws.close(1008, 'no hello'), HELLO_MS);
    ws.on('message', (data, isBinary) => {
      if (!peer.user) {
        clearTimeout(timer);
        this.#hello(peer, isBinary ? null : data.toString('utf8'));
        return;
      }
      if (isBinary) this.#voice(peer, data);
      else this.#text(peer, data.toString('utf8'));
    });
    ws.on('close', () => {
      clearTimeout(timer);
      this.sockets.delete(peer);
      // the user left the vault unless another socket of theirs is still in it
      if (!peer.presence || [...this.sockets].some((o) => o.vaultId === peer.vaultId && o.user?.id === peer.user.id)) return;
      const gone = presenceFrame({ ...peer, presence: { ...peer.presence, docId: null } });
      for (const other of this.sockets) if (other.vaultId === peer.vaultId) other.ws.send(gone);
    });
    ws.on('error', () => {});
  }

  #hello(peer, text) {
    let frame;
    try {
      frame = JSON.parse(text ?? '');
    } catch {
      frame = null;
    }
    if (!frame || frame.t !== 'hello' || typeof frame.token !== 'string') {
      peer.ws.send(JSON.stringify({ t: 'err', message: 'the first frame must be hello' }));
      peer.ws.close(1008, 'hello expected');
      return;
    }
    const grant = this.app.vaultTokens.get(frame.token);
    this.app.vaultTokens.delete(frame.token);
    const vault = grant && this.model.vault(grant.vaultId);
    const user = grant && this.app.store.get('users', grant.userId);
    if (!grant || grant.expiresAt < Date.now() || !vault || !user || !this.model.member(vault.organizationId, user.id)) {
      peer.ws.close(4401, 'access refused');
      return;
    }
    peer.user = user;
    peer.vaultId = vault.id;
    peer.orgId = vault.organizationId;
    peer.origin = typeof frame.origin === 'string' ? frame.origin : null;
    peer.caps = ids(frame.caps);
    this.sockets.add(peer);
    this.#ready(peer, frame);
  }

  // The verdict on the client's manifest, with the backfill before it.
  #ready(peer, hello) {
    const { vaultId, user } = peer;
    const manifest = hello.manifest && typeof hello.manifest === 'object' && !Array.isArray(hello.manifest) ? hello.manifest : {};
    const held = new Set([...ids(hello.held), ...ids(hello.files)]);
    const liveOnly = hello.mode === 'live-only';
    const lists = { empty: [], behind: [], revoked: [], tombstones: [], covered: [] };
    const backfill = [];
    const tombstoned = new Set(this.model.notesOf(vaultId, { deleted: true }).map((n) => n.id));
    for (const f of this.model.filesOf(vaultId, { deleted: true })) tombstoned.add(f.id);
    const mentioned = new Set([...Object.keys(manifest), ...held]);
    for (const id of mentioned) {
      if (tombstoned.has(id)) lists.tombstones.push(id);
      else if (this.model.note(id) && !this.model.canRead(vaultId, id, user.id)) lists.revoked.push(id);
    }
    const priority = ids(hello.priority);
    const notes = this.model.notesOf(vaultId).filter((n) => this.model.canRead(vaultId, n.id, user.id));
    const order = new Map(priority.map((id, i) => [id, i]));
    notes.sort((a, b) => (order.get(a.id) ?? Infinity) - (order.get(b.id) ?? Infinity));
    for (const note of notes) {
      const id = note.id;
      const state = this.docs.state(vaultId, id);
      const serverSv = state ? decodeSv(Y.encodeStateVectorFromUpdate(state)) : new Map();
      const sent = typeof manifest[id] === 'string' ? manifest[id] : null;
      let clientSv = null;
      let clientBytes = null;
      if (sent !== null) {
        try {
          clientBytes = new Uint8Array(Buffer.from(sent, 'base64'));
          clientSv = decodeSv(clientBytes);
        } catch {
          clientSv = new Map();
          clientBytes = null;
        }
      }
      if (svEmpty(serverSv)) {
        lists.empty.push(id);
        if (clientSv && !svEmpty(clientSv)) lists.behind.push(id);
        continue;
      }
      if (clientSv) {
        if (!svCovers(serverSv, clientSv)) lists.behind.push(id);
        if (svCovers(clientSv, serverSv)) {
          lists.covered.push(id);
          continue;
        }
      }
      if (!liveOnly) backfill.push([id, clientBytes ? Y.diffUpdate(state, clientBytes) : state]);
    }
    const finish = (rest) => {
      if (!this.sockets.has(peer)) return;
      for (const [id, update] of rest) peer.ws.send(encodeUpdateFrame(id, update));
      const ready = { t: 'ready' };
      for (const name of ['empty', 'behind', 'revoked', 'tombstones', 'covered']) {
        const list = lists[name];
        if (!list.length) continue;
        ready[name] = list.slice(0, this.listCap);
        if (list.length > this.listCap) ready[`${name}Truncated`] = true;
      }
      peer.ws.send(JSON.stringify(ready));
      // who is where in the vault right now
      for (const other of this.sockets) if (other !== peer && other.vaultId === vaultId && other.presence) peer.ws.send(presenceFrame(other));
    };
    // Knob backfillHoldAfter: the backfill pauses after that many updates until released.
    const hold = this.app.settings?.backfillHoldAfter;
    if (Number.isInteger(hold) && hold >= 0 && hold < backfill.length) {
      for (const [id, update] of backfill.slice(0, hold)) peer.ws.send(encodeUpdateFrame(id, update));
      this.heldBackfills.push(() => finish(backfill.slice(hold)));
      return;
    }
    finish(backfill);
  }

  /** Sends the rest of every paused backfill; answers how many were paused. */
  releaseBackfills() {
    const held = this.heldBackfills.splice(0);
    for (const go of held) go();
    return held.length;
  }

  #text(peer, text) {
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    if (frame?.t !== 'presence') return;
    peer.presence = { docId: typeof frame.docId === 'string' ? frame.docId : null, name: String(frame.name ?? peer.user.name ?? ''), color: String(frame.color ?? presenceColor(peer.user.id)), status: String(frame.status ?? 'online') };
    const out = presenceFrame(peer);
    for (const other of this.sockets) if (other !== peer && other.vaultId === peer.vaultId) other.ws.send(out);
  }

  // Voice: relayed to the vault's other sockets with who is speaking.
  #voice(peer, data) {
    const frame = decodeVoiceFrame(Buffer.from(data));
    if (!frame) return;
    const header = { ...frame.header, u: peer.user.id, m: peer.presence?.name || peer.user.name || '', c: peer.presence?.color || presenceColor(peer.user.id) };
    const out = encodeVoiceFrame(header, frame.audio);
    for (const other of this.sockets) if (other !== peer && other.vaultId === peer.vaultId && other.caps.includes('voice')) other.ws.send(out);
  }

  #to(vaultId, filter, frame) {
    const data = typeof frame === 'string' || Buffer.isBuffer(frame) ? frame : JSON.stringify(frame);
    let n = 0;
    for (const s of this.sockets) {
      if (s.vaultId !== vaultId || (filter && !filter(s))) continue;
      s.ws.send(data);
      n += 1;
    }
    return n;
  }

  sendRaw(vaultId, userId, data) {
    if (!vaultId) {
      let n = 0;
      for (const s of this.sockets) if (!userId || s.user.id === userId) (s.ws.send(data), n++);
      return n;
    }
    return this.#to(vaultId, userId ? (s) => s.user.id === userId : null, data);
  }

  #listen() {
    const ev = this.model.events;
    this.docs.events.on('update', ({ vaultId, docId, update, source }) => {
      const frame = encodeUpdateFrame(docId, update);
      this.#to(vaultId, (s) => !(source.origin && s.origin === source.origin) && this.model.canRead(vaultId, docId, s.user.id), frame);
    });
    ev.on('registry-changed', ({ vaultId, meta }) => {
      this.#to(vaultId, null, meta ? { t: 'registry', meta: true } : { t: 'registry' });
      this.#to(vaultId, null, { t: 'activity' });
    });
    ev.on('member-joined', ({ orgId, userId }) => {
      const org = this.model.org(orgId);
      const user = this.app.store.get('users', userId);
      if (org && user) this.#to(org.vaultId, (s) => s.user.id !== userId, { t: 'member', name: user.name ?? user.email });
    });
    ev.on('membership-ended', ({ orgId, userId, vaultId, reason }) => {
      for (const s of [...this.sockets]) if (s.vaultId === vaultId && s.user.id === userId) s.ws.close(4401, 'membership ended');
      this.#to(vaultId, (s) => s.caps.includes('member-removed'), { t: 'member-removed', orgId, userId, reason: reason === 'left' ? 'left' : 'removed' });
    });
    ev.on('org-changed', ({ orgId }) => {
      const org = this.model.org(orgId);
      if (org) this.#to(org.vaultId, null, { t: 'org', name: org.name, logo: org.logo ?? null });
    });
    ev.on('access-changed', ({ vaultId, userId, docIds, mode }) => {
      const mine = (s) => s.user.id === userId;
      if (mode === 'none' && docIds.length) this.#to(vaultId, mine, { t: 'revoked', docIds });
      this.#to(vaultId, mine, { t: 'reauth' });
    });
    ev.on('read-only-edit', ({ vaultId, userId, docId }) => this.#to(vaultId, (s) => s.user.id === userId, { t: 'rejected', docId, reason: 'read_only' }));
    const invited = (inv, frame) => {
      const user = this.app.auth.userByEmail(inv.email);
      if (!user) return;
      for (const s of this.sockets) if (s.user.id === user.id && s.caps.includes('invitations')) s.ws.send(JSON.stringify(frame));
    };
    ev.on('invitation', (inv) => {
      const org = this.model.org(inv.organizationId);
      const inviter = this.app.store.get('users', inv.inviterId);
      invited(inv, { t: 'invitation', invitationId: inv.id, orgId: inv.organizationId, orgName: org?.name ?? '', inviterName: inviter?.name ?? '', role: inv.role || 'member' });
    });
    ev.on('invitation-gone', (inv) => invited(inv, { t: 'invitation-gone', invitationId: inv.id }));
  }
}
