import { afterEach, describe, expect, it } from 'vitest';
import { useAppStore } from '../store/appStore';
import { applyEffectiveAppearance, watchVaultAppearance } from './applyAppearance';

const size = () => document.documentElement.style.getPropertyValue('--editor-font-size');
const synced = (on: boolean) => useAppStore.setState({
  syncEnabled: on, session: on ? { user: { id: 'me' }, activeOrganizationId: 'o1' } as never : null,
});
afterEach(() => useAppStore.setState({ vaultAppearance: null, syncEnabled: false, session: null } as never));

describe('appearance in force', () => {
  it.each([
    ['built-in default', false, {}, 16],
    ['vault default of a synced vault', true, {}, 20],
    ['vault default ignored without sync', false, {}, 16],
    ['personal override wins', true, { textSize: 13 }, 13],
  ] as const)('%s', (_, on, personal, want) => {
    synced(on);
    useAppStore.setState({ vaultAppearance: { textSize: 20 } } as never);
    applyEffectiveAppearance(personal);
    expect(size()).toBe(`${want}px`);
  });

  it('a vault appearance that arrives is applied at once', () => {
    synced(true);
    const stop = watchVaultAppearance();
    useAppStore.setState({ vaultAppearance: { textSize: 22 } } as never);
    expect(size()).toBe('22px');
    stop();
  });
});
