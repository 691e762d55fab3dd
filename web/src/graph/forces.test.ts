// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { chargeBase, chargeOf, gravityOf, heartbeatEnergy, INTRO_UNSET } from './forces';

describe('forces', () => {
  it.each([
    [-10.8, 1, -10.8],
    [-10.8, 81, -32.4],
    [-10.8, 8000, -321.99],
    [-1500, 50_000, -6000],
  ])('charge %f over %i nodes repels with %f', (charge, n, base) => expect(chargeBase(charge, n)).toBeCloseTo(base, 1));

  it('lets large nodes repel more, up to six-fold growth of the radius term', () => {
    expect(chargeOf(-10, 3.2)).toBeCloseTo(-10);
    expect(chargeOf(-10, 6.4)).toBeCloseTo(-25);
    expect(chargeOf(-10, 40)).toBeCloseTo(-35);
  });

  it.each([
    [0, 1, 0.04],
    [0.21, 2, 0.42],
    [0.8, 2, 1],
  ])('gravity %f at weight %f pulls with %f', (g, w, s) => expect(gravityOf(g, w)).toBeCloseTo(s));
});

describe('heartbeat', () => {
  it.each([
    [0, 3.27903],
    [0.184, 5.84899],
    [0.46, 4.48491],
    [6, 2.39107],
    [INTRO_UNSET, 1],
    [30, 1],
  ])('at %f s the energy is %f', (t, energy) => expect(heartbeatEnergy(t)).toBeCloseTo(energy, 4));
});
