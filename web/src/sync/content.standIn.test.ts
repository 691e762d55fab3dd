// @vitest-environment node
// Two devices against the stand-in: structure through the registry, content
// through the upload runner over real note bridges and live note sessions.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { FakeBackend } from '../bridge/fakeBackend';
import { NoteBridge } from '../bridge';
import { ApiClient } from '../server/ApiClient';
import { NoteSession } from './noteSession';
import { VaultRegistry } from './registry';
import { fakeHost, MemoryDisk } from './testing/memoryVault';
import { standInApi, startStandIn, type StandIn } from './testing/standIn';
import { NoteUploadRunner, uploadBridgeOf } from './uploadRunner';
import { registryApiFrom } from './vaultParts';

let s: StandIn;
let owner: Awaited<ReturnType<StandIn['owner']>>;
beforeAll(async () => {
  s = await startStandIn();
  owner = await s.owner();
});
afterAll(() => s.close());

const bridgeConfig = { ingestDebounceMs: 0, egestDebounceMs: 0, pullReconcileTimeoutMs: 0 };

function device(files: Record<string, string>) {
  const backend = new FakeBackend();
  const disk = new MemoryDisk(files);
  backend.files = disk.files; // one disk seen by both
  const host = fakeHost();
  host.host.localUserId = () => owner.user.id;
  const reg = new VaultRegistry(registryApiFrom(new ApiClient({ baseUrl: s.url, token: owner.token })), disk.disk(), host.host);
  const sync = async () => {
    await reg.reconcile({ organizationId: owner.org.id, vaultName: 'v' });
    const runner = new NoteUploadRunner({
      vaultId: reg.vaultId!,
      notes: reg.mappedNotes(),
      force: true,
      ingestFromFile: true,
      mustConnect: () => true,
      deps: {
        acquire: async (docId, relPath) => uploadBridgeOf(await NoteBridge.open(backend.io(), { docId, path: relPath, seedFromFile: false, config: bridgeConfig })),
        release: () => {},
        connect: ({ docId, vaultId, doc }) => new NoteSession({ api: standInApi(s, owner.token), vaultId, docId, doc, webSocketPolyfill: WebSocket }),
        readFile: async (p) => disk.files.get(p) ?? '',
      },
      isPushed: (id) => reg.isPushed(id),
      markPushed: (id) => reg.markPushed(id),
    });
    return runner.run();
  };
  return { disk, reg, sync };
}

describe('content between two devices', () => {
  it('30 notes reach the second device with their text; both edit one note and converge', async () => {
    const files = Object.fromEntries(Array.from({ length: 30 }, (_, k) => [`n${k}.md`, `# Note ${k}\n\nline\n`]));
    const a = device(files);
    const first = await a.sync();
    expect(first).toMatchObject({ total: 30, failed: 0 });

    const b = device({});
    const got = await b.sync();
    expect(got.failed).toBe(0);
    expect(Object.fromEntries(b.disk.files)).toEqual(files);

    a.disk.files.set('n0.md', '# Note 0\n\nline from A\nline\n');
    b.disk.files.set('n0.md', '# Note 0\n\nline\nline from B\n');
    await a.sync();
    await b.sync();
    await a.sync();
    const text = a.disk.files.get('n0.md');
    expect(text).toContain('line from A');
    expect(text).toContain('line from B');
    expect(b.disk.files.get('n0.md')).toBe(text);
  }, 60_000);
});
