// @vitest-environment node
import { expect, it } from 'vitest';
import { adoptCheckpoint, checkpointText } from './checkpoint';
import { RegistryMappings } from './mappings';
import { ManualTimers } from '../testing/standIn';

// Keys JSON must escape, or that an object would reorder or treat apart.
const KEYS = ['b.md', 'a "q".md', 'ü/ñ.md', '10', '2', '__proto__', 'back\\slash\n.md', 'z/😀.md'];

function filled() {
  const m = new RegistryMappings(new ManualTimers(), async () => {});
  m.serverVaultId = 'V';
  m.orgId = 'O';
  KEYS.forEach((k, i) => {
    m.mapNote(k, `d${i}`);
    m.folderByPath.set(`${k}-dir`, `f${i}`);
    m.pushed.add(`d${i}`);
    m.ackedSvs.set(`d${i}`, `sv"${i}`);
    m.baselineDocs.set(`d${i}`, k);
  });
  m.baselineVaultId = 'V';
  m.authoredBy = 'U';
  m.authored.add('d1');
  m.bootstrap = { cursor: 3, nested: ['x'] };
  return m;
}

it('the checkpoint text is the sorted JSON of every collection, and reads back the same', () => {
  const m = filled();
  const text = checkpointText(m)!;
  const sorted = (e: [string, string][]) => Object.fromEntries(e.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
  const cp = JSON.parse(text);
  expect(Object.keys(cp)).toEqual(['organizationId', 'serverVaultId', 'docs', 'folders', 'pushed', 'ackedSv', 'baseline', 'authored', 'bootstrap']);
  expect(cp.docs).toEqual(sorted([...m.byPath]));
  expect(cp.ackedSv).toEqual(sorted([...m.ackedSvs]));
  expect(cp.authored).toEqual({ userId: 'U', docIds: ['d1'] });
  expect(cp.bootstrap).toEqual({ cursor: 3, nested: ['x'] });

  const back = new RegistryMappings(new ManualTimers(), async () => {});
  back.orgId = 'O';
  adoptCheckpoint(back, cp, 'U');
  expect([...back.byPath].sort()).toEqual([...m.byPath].sort());
  expect([...back.folderByPath].sort()).toEqual([...m.folderByPath].sort());
  expect([...back.baselineDocs].sort()).toEqual([...m.baselineDocs].sort());
  expect(checkpointText(back)).toBe(text.replace(/"ackedSv":\{[^}]*\},/, ''));
  m.reset();
  back.reset();
});
