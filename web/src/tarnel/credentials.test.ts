// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { REDACTED, containsCredentials, redact, startsCredentials } from './credentials';

const k = (n: number) => 'a'.repeat(n);
describe('credential screening', () => {
  it.each([
    [`sk-${k(24)}`, true], [`sk-${k(23)}`, false],
    [`sk-or-v1-${k(24)}`, true], [`sk-proj-${k(24)}`, true],
    [`xoxb-${k(24)}`, true], [`xoxp-${k(23)}`, false],
    [`ghp_${k(30)}`, true], [`ghp_${k(29)}`, false],
    [`github_pat_${k(30)}`, true], [`github_pat_${k(29)}`, false],
    ['AKIA' + 'A1B2C3D4E5F6G7H8', true], ['AKIA' + 'A1B2C3D4E5F6G7H', false],
    ['-----BEGIN OPENSSH PRIVATE KEY-----', true], ['-----BEGIN PUBLIC KEY-----', false],
    [`task-${k(30)}`, false],
  ])('%s → %s', (text, want) => {
    expect(containsCredentials(`Text ${text} Ende`)).toBe(want);
  });

  it('sees a credential starting in streaming text', () => {
    expect(['Hier: sk-', 'AKIA1234', 'xoxb-', 'ghp_'].map(startsCredentials)).toEqual([true, true, true, true]);
    expect(['Die Task-Liste', 'AKIA12', 'risk-free'].map(startsCredentials)).toEqual([false, false, false]);
  });

  it('redacts tokens from 20 characters and whole key blocks', () => {
    expect(redact(`a sk-${k(20)} b sk-${k(19)}`)).toBe(`a ${REDACTED} b sk-${k(19)}`);
    expect(redact('x\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\ny')).toBe(`x ${REDACTED} y`);
    expect(redact('z'.repeat(600))).toHaveLength(500);
  });
});
