// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { scopes } from './scope';

describe('vault scope', () => {
  it('ensure keeps a scope of the same path and epoch and replaces it otherwise', () => {
    const a = scopes.begin('', '/v', 1);
    expect(scopes.ensure({ vaultPath: '/v', vaultEpoch: 1 })).toBe(a);
    const b = scopes.ensure({ vaultPath: '/v', vaultEpoch: 2 });
    expect(b).not.toBe(a);
    expect([a.signal.aborted, a.isCurrent(), b.isCurrent(), b.generation > a.generation]).toEqual([true, false, true, true]);
    const c = scopes.begin('org', '/w', null);
    expect(scopes.ensure({ vaultPath: '/w' })).toBe(c);
    expect(scopes.currentEpoch()).toBeNull();
  });
  it('end leaves no scope, raises the generation and aborts; a detached copy is never current', () => {
    const s = scopes.begin('', '/v', 4);
    const detached = scopes.detached(s);
    expect([detached.isCurrent(), detached.vaultEpoch]).toEqual([false, 4]);
    const gen = scopes.generation();
    scopes.end();
    expect([scopes.current(), scopes.generation(), s.signal.aborted, scopes.isCurrent(null)]).toEqual([null, gen + 1, true, true]);
    scopes.end();
    expect(scopes.generation()).toBe(gen + 1);
  });
});
