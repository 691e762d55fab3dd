// The convergence soak: the journey's seeded schedules (three devices in one
// shared note against the collaboration stand-in), many of them. Prints each
// seed's outcome, the report of every divergence, and the count of schedules
// run and diverged by kind. Exits 1 when any diverged.
// Not run by CI. Usage (from web/):
//   QUILL_BUILD_DIR=../build/<dir> node ../bench/web/convergence_soak.mjs [count=200] [first seed=1000]
// A fresh team (server and devices) every $QUILL_SOAK_TEAM_SEEDS seeds (default 20) and after a schedule broke off.
import { KINDS, runSchedule, schedule, startTeam, stopTeam } from '../../web/e2e/convergence.mjs';

const count = Number(process.argv[2] ?? 200);
const first = Number(process.argv[3] ?? 1000);
const perTeam = Number(process.env.QUILL_SOAK_TEAM_SEEDS ?? 20);
const tally = Object.fromEntries(KINDS.map((k) => [k, { run: 0, diverged: [] }]));
const started = Date.now();

let team = null;
let used = 0;
try {
  for (let seed = first; seed < first + count; seed++) {
    if (!team || used >= perTeam) {
      if (team) await stopTeam(team);
      team = await startTeam('soak');
      used = 0;
    }
    used++;
    const s = schedule(seed);
    const t0 = Date.now();
    let report;
    try {
      report = await runSchedule(team, s);
    } catch (e) {
      report = `seed ${seed} (${s.kind}): the run failed: ${e.message}`;
    }
    tally[s.kind].run++;
    const secs = ((Date.now() - t0) / 1000).toFixed(1);
    if (!report) console.log(`seed ${seed} ${s.kind}: converged (${secs} s)`);
    else {
      tally[s.kind].diverged.push(seed);
      console.log(`seed ${seed} ${s.kind}: DIVERGED (${secs} s)\n${report}`);
      if (/broke off|did not settle|the run failed/.test(report)) used = perTeam;
    }
  }
} finally {
  if (team) await stopTeam(team);
}

const runs = Object.values(tally).reduce((n, k) => n + k.run, 0);
const bad = Object.values(tally).reduce((n, k) => n + k.diverged.length, 0);
console.log(`\n${runs} schedules in ${((Date.now() - started) / 60000).toFixed(1)} min, ${bad} diverged`);
for (const [kind, k] of Object.entries(tally)) console.log(`  ${kind}: ${k.run} run, ${k.diverged.length} diverged${k.diverged.length ? ` (seeds ${k.diverged.join(' ')})` : ''}`);
process.exit(bad ? 1 : 0);
