// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { guardedUpdateHint } from './updateHint';

afterEach(() => vi.restoreAllMocks());

describe('update hint', () => {
  it('passes the version to the handler and logs one that throws', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const got: string[] = [];
    guardedUpdateHint((v) => got.push(v))('1.2.3');
    expect(() =>
      guardedUpdateHint(() => {
        throw new Error('x');
      })('1.2.4'),
    ).not.toThrow();
    expect(got).toEqual(['1.2.3']);
    expect(warn).toHaveBeenCalledWith('[updater] update hint handler failed', expect.any(Error));
  });
});
