import { afterEach, describe, expect, it } from 'vitest';
import { useAppStore } from './appStore';
import { KEYS, readAppearanceOverrides } from './preferences';
import { measureValue } from './appearanceActions';

const size = () => document.documentElement.style.getPropertyValue('--editor-font-size');
const synced = (on: boolean) => useAppStore.setState({
  syncEnabled: on, session: on ? { user: { id: 'me' }, activeOrganizationId: 'o1' } as never : null,
});
afterEach(() => {
  useAppStore.setState({ vaultAppearance: null, syncEnabled: false, session: null, appearanceOverrides: {} } as never);
  localStorage.clear();
});

describe('appearance in force', () => {
  it.each([
    ['built-in default', false, {}, 16],
    ['vault default of a synced vault', true, {}, 20],
    ['vault default ignored without sync', false, {}, 16],
    ['personal override wins', true, { textSize: 13 }, 13],
  ] as const)('%s', (_, on, personal, want) => {
    synced(on);
    useAppStore.setState({ vaultAppearance: { textSize: 20 }, appearanceOverrides: personal } as never);
    useAppStore.getState().applyAppearance();
    expect(size()).toBe(`${want}px`);
    expect(useAppStore.getState().editorFontSize).toBe(want);
  });

  it('a vault appearance that arrives is applied at once', () => {
    synced(true);
    useAppStore.setState({ vaultAppearance: { textSize: 22, lineNumbers: true, contentWidth: 72 } } as never);
    expect(size()).toBe('22px');
    expect(useAppStore.getState()).toMatchObject({ lineNumbers: true, editorMeasure: 72 });
  });

  it('a personal value is stored in the overrides record, wins over the vault and gives way when removed', () => {
    synced(true);
    useAppStore.setState({ vaultAppearance: { autoColors: true, contentWidth: 72 } } as never);
    const s = useAppStore.getState();
    s.setAutomaticItemColors(false);
    s.setEditorMeasure('full');
    expect(readAppearanceOverrides()).toEqual({ autoColors: false, contentWidth: 'full' });
    expect(useAppStore.getState()).toMatchObject({ automaticItemColors: false, editorMeasure: 'full' });
    useAppStore.getState().setAppearanceOverride('contentWidth', null);
    expect(useAppStore.getState().editorMeasure).toBe(72);
    expect(JSON.parse(localStorage.getItem(KEYS.appearance)!)).toEqual({ autoColors: false });
  });

  it.each([['full', '100%'], [88, '88ch'], [61, '61ch']] as const)('content width %s is the measure %s', (m, v) => {
    expect(measureValue(m)).toBe(v);
  });
});
