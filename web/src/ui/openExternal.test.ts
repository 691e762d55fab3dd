import { beforeEach, describe, expect, it } from 'vitest';
import { isRunnable, openExternally, revealInFolder, type RunnableChoice } from './openExternal';
import { useAppStore } from '../store/appStore';
import { installBridge } from '../testing/harness';
import { seamOf } from '../testSeam';

let calls: string[];
let failing: Set<string>;

beforeEach(() => {
  calls = [];
  failing = new Set();
  installBridge((cmd: string, args: { path?: string; paths?: string[] }) => {
    calls.push(`${cmd.split('|')[1]} ${args.path ?? args.paths?.join(',')}`);
    return failing.has(cmd.split('|')[1]) ? Promise.reject('no') : Promise.resolve(null);
  });
  useAppStore.setState({ vault: { path: '/v/', name: 'v', epoch: 1 } });
});

describe('runnable files', () => {
  it.each([
    ['a/report.pdf', false],
    ['photo.JPG', false],
    ['install.sh', true],
    ['Setup.EXE', true],
    ['app.desktop', true],
    ['tool', true],
    ['.hidden', true],
  ])('%s → %s', (path, runnable) => expect(isRunnable(path)).toBe(runnable));
});

describe('handing files to the desktop', () => {
  const prompt = (choice: RunnableChoice) => {
    const seen: string[] = [];
    seamOf('open externally').askRunnable(async (name) => (seen.push(name), choice));
    return seen;
  };

  it('opens a document directly, with the vault folder joined once', async () => {
    const seen = prompt('open');
    expect(await openExternally('docs/a.pdf')).toBe(true);
    expect(calls).toEqual(['open_path /v/docs/a.pdf']);
    expect(seen).toEqual([]);
  });

  it.each([
    ['cancel', false, []],
    ['reveal', true, ['reveal_item_in_dir /v/bin/run.sh']],
    ['open', true, ['open_path /v/bin/run.sh']],
  ] as const)('asks before a script: %s', async (choice, result, sent) => {
    const seen = prompt(choice);
    expect(await openExternally('bin/run.sh')).toBe(result);
    expect(seen).toEqual(['run.sh']);
    expect(calls).toEqual(sent);
  });

  it('falls back from opening to revealing', async () => {
    failing.add('open_path');
    expect(await openExternally('a.pdf')).toBe(true);
    expect(calls).toEqual(['open_path /v/a.pdf', 'reveal_item_in_dir /v/a.pdf']);
  });

  it('never opens a runnable file as the fallback of revealing it', async () => {
    failing.add('reveal_item_in_dir');
    expect(await revealInFolder('x.sh')).toBe(false);
    expect(await revealInFolder('a.pdf')).toBe(true);
    expect(calls).toEqual(['reveal_item_in_dir /v/x.sh', 'reveal_item_in_dir /v/a.pdf', 'open_path /v/a.pdf']);
  });

  it('does nothing without a vault', async () => {
    useAppStore.setState({ vault: null });
    expect(await openExternally('a.pdf')).toBe(false);
    expect(calls).toEqual([]);
  });
});
