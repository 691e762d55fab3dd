// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { bootMarkOnce } from './bootMarks';
import { seamOf } from '../testSeam';
import './reconcileReport'; // registers its seam

function setup() {
  let vault = '/a';
  const report = seamOf('reconcile report').create(() => vault);
  return { report, switchTo: (v: string) => ((vault = v), report.vaultChanged()) };
}

afterEach(() => vi.restoreAllMocks());

describe('reconcile report', () => {
  it('keeps one copy of a seeded item but every unseeded one', () => {
    const { report } = setup();
    const item = { kind: 'keptLocally', path: 'n.md', docId: 'd1', detail: 'offline' };
    report.record(item, { at: 1000, seeded: true });
    report.record(item, { at: 1000, seeded: true });
    report.record(item, { at: 2000, seeded: true });
    report.record(item, { at: 1000 });
    report.record(item, { at: 1000 });
    expect(report.items().map((i) => [i.at, i.seeded])).toEqual([[1000, true], [2000, true], [1000, false], [1000, false]]);
  });

  it.each([
    [1234, 1234], [0, 'now'], [-5, 'now'], [Number.NaN, 'now'], [Number.POSITIVE_INFINITY, 'now'], [undefined, 'now'],
  ])('at %s is recorded as %s', (at, want) => {
    vi.spyOn(Date, 'now').mockReturnValue(99_000);
    const { report } = setup();
    report.record({ kind: 'restoredFromServer', path: 'a.png' }, { at: at as number });
    expect(report.items()[0].at).toBe(want === 'now' ? 99_000 : want);
  });

  it('shows only the current vault, drains once, and clears per vault', () => {
    const { report, switchTo } = setup();
    const seen: string[][] = [];
    report.subscribe((items) => seen.push(items.map((i) => i.path)));
    report.record({ kind: 'externalEditSaved', path: 'a1.md' });
    switchTo('/b');
    report.record({ kind: 'externalEditSaved', path: 'b1.md' });
    expect(report.items().map((i) => i.path)).toEqual(['b1.md']);
    expect(report.drain().map((i) => i.path)).toEqual(['b1.md']);
    expect(report.drain()).toEqual([]);
    switchTo('/a');
    expect(report.items().map((i) => i.path)).toEqual(['a1.md']);
    expect(report.drain().map((i) => i.path)).toEqual(['a1.md']);
    report.clear('/b');
    switchTo('/b');
    expect(report.items()).toEqual([]);
    expect(seen).toEqual([[], ['a1.md'], [], ['b1.md'], ['a1.md'], ['a1.md'], []]);
  });

  it.each([
    ['deletedByTeammate', undefined, false, true],
    ['selfRevoked', undefined, false, true],
    ['keptLocally', 'offline edit', false, true],
    ['keptLocally', 'read-only folder', false, false],
    ['deletedByTeammate', undefined, true, false],
    ['externalEditSaved', undefined, false, false],
  ])('forgetReadable drops %s (%s, seeded %s): %s', (kind, detail, seeded, dropped) => {
    const { report, switchTo } = setup();
    report.record({ kind, path: 'x.md', docId: 'd1', detail }, { at: 5, seeded });
    report.record({ kind, path: 'y.md', docId: 'd2', detail });
    switchTo('/b');
    report.record({ kind, path: 'x.md', docId: 'd1', detail });
    switchTo('/a');
    expect(report.forgetReadable(['d1'])).toBe(dropped ? 1 : 0);
    expect(report.items().map((i) => i.path)).toEqual(dropped ? ['y.md'] : ['x.md', 'y.md']);
    switchTo('/b');
    expect(report.items()).toHaveLength(1);
  });

  it('logs a throwing listener and still tells the others', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { report } = setup();
    const got: number[] = [];
    report.subscribe((items) => {
      if (items.length) throw new Error('boom');
    });
    const off = report.subscribe((items) => got.push(items.length));
    report.record({ kind: 'keptLocally', path: 'a.md' });
    off();
    report.record({ kind: 'keptLocally', path: 'b.md' });
    expect(got).toEqual([0, 1]);
    expect(warn.mock.calls.filter((c) => c[0] === '[reconcileReport] listener threw')).toHaveLength(2);
  });
});

describe('busy sync states and boot marks', () => {
  it('marks a once-only name the first time only', () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    bootMarkOnce('channel-start');
    bootMarkOnce('channel-start');
    expect(performance.getEntriesByName('pelmar:boot:channel-start')).toHaveLength(1);
  });
});
