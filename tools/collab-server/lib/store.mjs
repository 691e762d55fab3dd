// The stand-in's data folder: one JSON document per record (written to a
// temporary, then renamed into place) and content blobs named by SHA-256.
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync, existsSync, statSync } from 'node:fs';
import { join } from 'node:path';

export const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const fileName = (id) => sha256(String(id)).slice(0, 40);

export class Store {
  constructor(dir) {
    this.dir = dir;
    this.tmpDir = join(dir, 'tmp');
    this.blobDir = join(dir, 'blobs');
    this.recordDir = join(dir, 'records');
    for (const d of [dir, this.tmpDir, this.blobDir, this.recordDir]) mkdirSync(d, { recursive: true });
    // Temporaries left by an interrupted write or upload never became data.
    for (const name of readdirSync(this.tmpDir)) rmSync(join(this.tmpDir, name), { force: true, recursive: true });
    this.kinds = new Map();
    this.watchers = new Map();
    for (const kind of readdirSync(this.recordDir)) this.#load(kind);
  }

  // Calls fn(id, value, previous) for every record of a kind now and on each
  // later change (value undefined on removal); keeps indexes in step.
  watch(kind, fn) {
    if (!this.watchers.has(kind)) this.watchers.set(kind, []);
    this.watchers.get(kind).push(fn);
    for (const [id, value] of this.all(kind)) fn(id, value, undefined);
  }

  #changed(kind, id, value, previous) {
    for (const fn of this.watchers.get(kind) ?? []) fn(id, value, previous);
  }

  #load(kind) {
    const map = new Map();
    const folder = join(this.recordDir, kind);
    for (const name of readdirSync(folder)) {
      if (!name.endsWith('.json')) continue;
      const { id, value } = JSON.parse(readFileSync(join(folder, name), 'utf8'));
      map.set(id, value);
    }
    this.kinds.set(kind, map);
  }

  // The in-memory records of a kind: id → value. Change them only through put/remove.
  all(kind) {
    let map = this.kinds.get(kind);
    if (!map) {
      map = new Map();
      this.kinds.set(kind, map);
    }
    return map;
  }

  get(kind, id) {
    return this.all(kind).get(id);
  }

  put(kind, id, value) {
    const folder = join(this.recordDir, kind);
    if (!this.kinds.has(kind) || !existsSync(folder)) mkdirSync(folder, { recursive: true });
    this.#atomicWrite(join(folder, fileName(id) + '.json'), JSON.stringify({ id, value }));
    const previous = this.all(kind).get(id);
    this.all(kind).set(id, value);
    this.#changed(kind, id, value, previous);
    return value;
  }

  remove(kind, id) {
    rmSync(join(this.recordDir, kind, fileName(id) + '.json'), { force: true });
    const previous = this.all(kind).get(id);
    const removed = this.all(kind).delete(id);
    if (removed) this.#changed(kind, id, undefined, previous);
    return removed;
  }

  // Received parts of an upload in progress; they outlive a restart.
  partPath(uploadId, n) {
    const folder = join(this.dir, 'parts');
    mkdirSync(folder, { recursive: true });
    return join(folder, `${fileName(uploadId)}-${Number(n)}`);
  }

  // Temporaries are per process (the folder is emptied at start).
  tempPath() {
    this.tmpCount = (this.tmpCount ?? 0) + 1;
    return join(this.tmpDir, `${process.pid}-${this.tmpCount}`);
  }

  #atomicWrite(target, data) {
    const tmp = this.tempPath();
    writeFileSync(tmp, data);
    renameSync(tmp, target);
  }

  // Binary side files (document states), replaced atomically.
  writeSide(kind, id, bytes) {
    const folder = join(this.dir, kind);
    mkdirSync(folder, { recursive: true });
    this.#atomicWrite(join(folder, fileName(id) + '.bin'), bytes);
  }

  readSide(kind, id) {
    const path = join(this.dir, kind, fileName(id) + '.bin');
    return existsSync(path) ? new Uint8Array(readFileSync(path)) : null;
  }

  removeSide(kind, id) {
    rmSync(join(this.dir, kind, fileName(id) + '.bin'), { force: true });
  }

  blobPath(sha) {
    if (!/^[0-9a-f]{64}$/.test(sha)) throw new Error('bad blob name');
    return join(this.blobDir, sha);
  }

  hasBlob(sha) {
    return existsSync(this.blobPath(sha));
  }

  putBlob(bytes) {
    const sha = sha256(bytes);
    if (!this.hasBlob(sha)) this.#atomicWrite(this.blobPath(sha), bytes);
    return sha;
  }

  // Moves a fully received and verified temporary into the blob folder.
  adoptBlob(tmp, sha) {
    if (this.hasBlob(sha)) rmSync(tmp, { force: true });
    else renameSync(tmp, this.blobPath(sha));
  }

  readBlob(sha) {
    return readFileSync(this.blobPath(sha));
  }

  blobSize(sha) {
    return statSync(this.blobPath(sha)).size;
  }
}
