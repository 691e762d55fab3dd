// End-to-end: three devices (two people) in one shared note, driven through
// seeded schedules — opening and closing on either side, both typing at once
// with the real keyboard while the other joins, typing while the server is down
// and after it restarts, outside edits with the shell, a 1 MB note — must end
// with every disk, every open editor and the server holding the same text:
// every typed token once, in its typist's order, nothing else added.
// QUILL_CONVERGENCE_SEED=n replays one seed; QUILL_CONVERGENCE_SEEDS=n runs n.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { KINDS, runSchedule, schedule, seeds, startTeam, stopTeam } from './convergence.mjs';

const list = seeds(Number(process.env.QUILL_CONVERGENCE_SEEDS ?? KINDS.length));

describe('shared notes converge to exactly what was typed', { timeout: 60_000 + list.length * 200_000 }, () => {
  let team;
  before(async () => {
    team = await startTeam();
  });
  after(async () => {
    if (team) await stopTeam(team);
  });

  for (const seed of list) {
    const s = schedule(seed);
    it(`seed ${seed}: ${s.kind}`, async () => {
      const report = await runSchedule(team, s);
      if (report) assert.fail(`seed ${seed} (${s.kind}) did not converge to the typed text:\n${report}`);
    });
  }

  it('no page errors on any device', () => {
    assert.deepEqual(Object.values(team.devices).flatMap((d) => d.errors), []);
  });
});
