import { afterEach, describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, formatSliderValue, parseSettings, readSettings, SETTINGS_KEY, writeSettings } from './settings';

describe('stored settings', () => {
  it.each([
    ['nothing stored', null, {}],
    ['malformed JSON', '{"charge": -20,', {}],
    ['not an object', '[1,2]', {}],
    ['values in range', '{"charge": -20, "linkStrength": 0.5, "colorMode": "folder", "search": "x", "hideOrphans": false}',
      { charge: -20, linkStrength: 0.5, colorMode: 'folder', search: 'x', hideOrphans: false }],
    ['numbers out of range', '{"charge": -1e9, "linkDistance": 9000, "gravity": -3, "nodeSize": 0, "minDegree": 7.6}',
      { charge: -1500, linkDistance: 400, gravity: 0, nodeSize: 0.4, minDegree: 8 }],
    ['wrong types', '{"charge": "-20", "gravity": null, "hideOrphans": "yes", "search": 4, "labelScale": true}', {}],
    ['unknown colour mode', '{"colorMode": "rainbow"}', {}],
    ['another scope', '{"scope": "local", "localDepth": 3}', { localDepth: 3 }],
  ])('%s', (_, raw, changed) => {
    expect(parseSettings(raw)).toEqual({ ...DEFAULT_SETTINGS, ...changed, scope: 'global' });
  });

  afterEach(() => localStorage.clear());

  it('writes and reads back under its key', () => {
    writeSettings({ ...DEFAULT_SETTINGS, charge: -42.4 });
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).charge).toBe(-42.4);
    expect(readSettings().charge).toBe(-42.4);
  });
});

describe('slider values', () => {
  it.each([
    [337, 0.5, '337.0'],
    [-10.8, 0.2, '-10.8'],
    [0.44, 0.02, '0.44'],
    [0.21, 0.01, '0.21'],
    [0.25, 0.05, '0.25'],
    [1.3, 0.1, '1.3'],
    [3, 1, '3'],
  ])('%f with step %f shows %s', (value, step, text) => expect(formatSliderValue(value, step)).toBe(text));
});
