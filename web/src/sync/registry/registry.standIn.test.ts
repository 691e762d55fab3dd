// @vitest-environment node
// Two devices' registries against the collaboration-server stand-in, through
// the real server client.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ApiClient } from '../../server/ApiClient';
import { VaultRegistry } from './vaultRegistry';
import { fakeHost, MemoryDisk } from '../testing/memoryVault';
import { startStandIn, type StandIn } from '../testing/standIn';
import { registryApiFrom, treeRegistryFor } from '../vaultParts';

let s: StandIn;
let owner: Awaited<ReturnType<StandIn['owner']>>;
beforeAll(async () => {
  s = await startStandIn();
  owner = await s.owner();
});
afterAll(() => s.close());

function device(files: Record<string, string>) {
  const disk = new MemoryDisk(files);
  const host = fakeHost();
  host.host.localUserId = () => owner.user.id;
  const api = new ApiClient({ baseUrl: s.url, token: owner.token });
  const reg = new VaultRegistry(registryApiFrom(api), disk.disk(), host.host);
  return { disk, reg, log: host.log, run: () => reg.reconcile({ organizationId: owner.org.id, vaultName: 'v' }) };
}

describe('registry against the stand-in', () => {
  it('30 notes from one device reach the other; a rename and a folder move keep their ids', async () => {
    const files = Object.fromEntries(Array.from({ length: 30 }, (_, k) => [`${k % 5 === 1 ? 'p/' : ''}n${k}.md`, `text ${k}`]));
    const a = device(files);
    await a.run();
    expect(a.reg.mappedNotes()).toHaveLength(30);
    expect(a.reg.failures()).toEqual([]);

    const b = device({});
    await b.run();
    expect([...b.disk.files.keys()].sort()).toEqual(Object.keys(files).sort());
    expect(b.log.filter((l) => l.startsWith('fill '))).toHaveLength(30);
    const id = a.reg.getMapping('n0.md')!.docId;
    expect(b.reg.getMapping('n0.md')?.docId).toBe(id);

    // a renames a note and moves the folder through the tree
    const tree = treeRegistryFor(a.reg);
    await tree.renamePath('n0.md', 'first.md');
    a.disk.put('first.md', a.disk.files.get('n0.md')!);
    a.disk.files.delete('n0.md');
    const movedId = a.reg.getMapping('p/n1.md')!.docId;
    await tree.renamePath('p', 'q');
    await b.reg.pull();
    expect(b.reg.getMapping('first.md')?.docId).toBe(id);
    expect(b.reg.getMapping('q/n1.md')?.docId).toBe(movedId);
    expect(b.disk.files.has('n0.md')).toBe(false);
    expect(b.disk.files.has('q/n1.md')).toBe(true);
  });
});
