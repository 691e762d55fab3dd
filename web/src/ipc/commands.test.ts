import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as c from './commands';
import type { BridgeChannel } from './bridge';
import { installBridge } from '../testing/harness';

let calls: [string, unknown][];
let answer: (cmd: string) => unknown;

beforeEach(() => {
  calls = [];
  answer = () => null;
  installBridge(async (cmd: string, args: unknown) => {
    calls.push([cmd, args]);
    return answer(cmd);
  });
});

const chan = { id: 'c1', onmessage: () => {}, close: () => {} } as BridgeChannel<any>;

describe('wrapper argument shapes', () => {
  it.each<[string, () => Promise<unknown>, string, [string, unknown][]]>([
    ['epoch absent', () => c.listChildren('a'), 'list_children', [['path', 'a'], ['expectedEpoch', null]]],
    ['epoch given', () => c.renamePath('a.md', 'b.md', 7), 'rename_path', [['from', 'a.md'], ['to', 'b.md'], ['expectedEpoch', 7]]],
    ['create folder never pins', () => c.createFolder('x', 'New Folder'), 'create_folder',
      [['parent', 'x'], ['name', 'New Folder'], ['expectedEpoch', null]]],
    ['open in root defaults create', () => c.openVaultInRoot('/r/v'), 'open_vault_in_root', [['path', '/r/v'], ['create', false]]],
    ['clipboard without html', () => c.clipboardWrite('t'), 'clipboard_write', [['text', 't'], ['html', null]]],
    ['download defaults', () => c.downloadAttachment('https://s/d', 'a.png'), 'download_attachment',
      [['url', 'https://s/d'], ['relPath', 'a.png'], ['headers', {}], ['expectedSha256', null], ['tree', false], ['expectedEpoch', null]]],
    ['vault stats', () => c.vaultStats({ d: 'a.md' }, 2), 'vault_stats',
      [['liveDocs', { d: 'a.md' }], ['todayStartMs', null], ['expectedEpoch', 2]]],
    ['dashboard epoch key', () => c.dashboardReadNote('d.html', undefined), 'dashboard_read_note', [['path', 'd.html'], ['epoch', null]]],
    ['save profile without key', () => c.tarnelSaveProfile({ id: 'p', name: 'N', kind: 'ollama', baseUrl: 'http://127.0.0.1' }),
      'tarnel_save_profile', [['profile', { id: 'p', name: 'N', kind: 'ollama', baseUrl: 'http://127.0.0.1' }], ['apiKey', null]]],
    ['probe models', () => c.tarnelProbeModels({ id: 'p', name: 'N', kind: 'custom', baseUrl: 'u' }, 'k'), 'tarnel_probe_models',
      [['profile', { id: 'p', name: 'N', kind: 'custom', baseUrl: 'u' }], ['apiKey', 'k']]],
    ['complete with a channel', () => c.tarnelComplete({ runId: 'r', profileId: 'p', model: 'm', messages: [] }, chan),
      'tarnel_complete', [['request', { runId: 'r', profileId: 'p', model: 'm', messages: [] }], ['onEvent', chan]]],
    ['engine reply with a value', () => c.tarnelEngineReply('r', 'q', true, { a: 1 }), 'tarnel_engine_reply',
      [['runId', 'r'], ['requestId', 'q'], ['ok', true], ['value', { a: 1 }], ['error', null]]],
    ['engine reply with an error', () => c.tarnelEngineReply('r', 'q', false, undefined, 'Lauf angehalten.'), 'tarnel_engine_reply',
      [['runId', 'r'], ['requestId', 'q'], ['ok', false], ['value', null], ['error', 'Lauf angehalten.']]],
    ['write project file', () => c.tarnelWriteFile('p', 'a.ts', 'x', undefined, 'g'), 'tarnel_write_file',
      [['projectId', 'p'], ['path', 'a.ts'], ['content', 'x'], ['expectedSha256', null], ['expectedGeneration', 'g']]],
    ['cache write', () => c.tarnelCacheWrite('chats', 'p', { a: 1 }), 'tarnel_cache_write', [['kind', 'chats'], ['id', 'p'], ['value', { a: 1 }]]],
    ['read tool', () => c.tarnelReadTool('r', 'read_file', { path: 'a' }), 'tarnel_read_tool',
      [['runId', 'r'], ['name', 'read_file'], ['arguments', { path: 'a' }]]],
    ['prepare tool', () => c.tarnelPrepareTool('r', 'write_file', { path: 'a', content: 'b' }), 'tarnel_prepare_tool',
      [['runId', 'r'], ['name', 'write_file'], ['arguments', { path: 'a', content: 'b' }]]],
    ['unwatch all', () => c.tarnelUnwatchAllProjects(), 'tarnel_unwatch_all_projects', []],
    ['sync project', () => c.tarnelSyncProject('p', 'https://s', 't', chan, true), 'tarnel_sync_project',
      [['projectId', 'p'], ['serverUrl', 'https://s'], ['token', 't'], ['onEvent', chan], ['readOnly', true]]],
    ['resolve conflict, keys in table order', () => c.tarnelResolveProjectConflict({
      expectedGeneration: 'g', readOnly: false, token: 't', serverUrl: 's', expectedRemoteRevision: null, choice: 'both', path: 'a', projectId: 'p',
    }), 'tarnel_resolve_project_conflict', [['projectId', 'p'], ['path', 'a'], ['choice', 'both'], ['expectedRemoteRevision', null],
      ['serverUrl', 's'], ['token', 't'], ['readOnly', false], ['expectedGeneration', 'g']]],
    ['run agent', () => c.runAgent({ agent: 'codex', prompt: 'p', dashboardPath: 'd.html', expectedEpoch: 1, runId: 'r' }, chan),
      'run_agent', [['request', { agent: 'codex', prompt: 'p', dashboardPath: 'd.html', expectedEpoch: 1, runId: 'r' }], ['onEvent', chan]]],
  ])('%s', async (_n, run, cmd, entries) => {
    await run();
    expect(calls).toHaveLength(1);
    expect(calls[0][0]).toBe(cmd);
    expect(Object.entries(calls[0][1] as object)).toEqual(entries);
  });

  it.each([['with an epoch', 4], ['without', undefined]])('a vault config handed over as its JSON string goes out as the same arguments, %s', async (_n, epoch) => {
    const text = '{"docs":{"a \\"b\\".md":"1"},"pushed":["1"]}\n\u2028é';
    await c.setVaultConfig(text, epoch);
    await c.setVaultConfigJson(new Blob([JSON.stringify(text)]), epoch);
    const body = calls[1][1] as Blob;
    expect(calls.map(([cmd]) => cmd)).toEqual(['set_vault_config', 'set_vault_config']);
    expect(body.type).toBe('application/json');
    expect(await body.text()).toBe(JSON.stringify(calls[0][1]));
  });

  it('state vectors go out as [docId, length] pairs with the vectors back to back', async () => {
    await c.saveYjsStateVectors([
      { docId: 'a', stateVector: new Uint8Array([1]) },
      { docId: 'b', stateVector: new Uint8Array([2, 3]) },
      { docId: 'c', stateVector: new Uint8Array([4, 5, 6]) },
    ], 9);
    const frame = calls[0][1] as Uint8Array;
    const len = new DataView(frame.buffer).getUint32(0, true);
    expect(JSON.parse(new TextDecoder().decode(frame.subarray(4, 4 + len)))).toEqual({ expectedEpoch: 9, entries: [['a', 1], ['b', 2], ['c', 3]] });
    expect([...frame.subarray(4 + len)]).toEqual([1, 2, 3, 4, 5, 6]);
  });
});

describe('answers as callers get them', () => {
  it.each<[string, () => Promise<unknown>, string, unknown, unknown]>([
    ['stamp failure reads as null', () => c.peekVaultStamp('/x'), 'peek_vault_stamp', new Error('no'), null],
    ['folder check failure reads as false', () => c.folderExists('/x'), 'folder_exists', 'refused', false],
    ['root listing failure reads as empty', () => c.listVaultsRootDirs(), 'list_vaults_root_dirs', 'refused', []],
    ['background flag failure reads as false', () => c.launchedInBackground(), 'launched_in_background', 'refused', false],
    ['unparsable vault config reads as {}', () => c.getVaultConfig(1), 'get_vault_config', '{oops', {}],
  ])('%s', async (_n, run, cmd, reply, want) => {
    answer = (name) => {
      if (name !== cmd) return null;
      if (reply instanceof Error || reply === 'refused') throw reply;
      return reply;
    };
    await expect(run()).resolves.toEqual(want);
  });

  it('other refusals reach the caller unchanged', async () => {
    answer = () => {
      throw 'Command tarnel_profiles not found';
    };
    await expect(c.tarnelProfiles()).rejects.toBe('Command tarnel_profiles not found');
  });

  it('workspace events reach subscribers with their payloads', async () => {
    const seen: unknown[] = [];
    (window.__QUILL__!.listen as ReturnType<typeof vi.fn>).mockImplementation(async (event: string, cb: (x: unknown) => void) => {
      cb({ event, payload: { event } });
      return () => {};
    });
    await c.onTarnelEngineEvent((e) => seen.push(e));
    await c.onTarnelProjectFilesChanged((e) => seen.push(e));
    expect(seen).toEqual([{ event: 'tarnel-engine-event' }, { event: 'tarnel-project-files-changed' }]);
  });
});

describe('per-call channels', () => {
  it('delivers messages in order and closes the channel when the call settles either way', async () => {
    const closed: string[] = [];
    let n = 0;
    class FakeChannel {
      id = `ch${++n}`;
      constructor(public onmessage: (m: unknown) => void) {}
      close() {
        closed.push(this.id);
      }
    }
    window.__QUILL__!.Channel = FakeChannel as never;
    (window.__QUILL__!.invoke as ReturnType<typeof vi.fn>).mockImplementation(async (cmd: string, args: { onEvent: FakeChannel }) => {
      args.onEvent.onmessage({ kind: 'progress', completed: 1, total: 2 });
      args.onEvent.onmessage({ kind: 'done', completed: 2, total: 2 });
      if (n > 1) throw 'Sync was cancelled';
      return { uploaded: 1, downloaded: 0, removed: 0, conflicts: [], excluded: 0 };
    });
    const seen: unknown[] = [];
    const summary = await c.withChannel((m) => seen.push(m), (ch) => c.tarnelSyncProject('p', 'https://s', 't', ch, false));
    expect(summary.uploaded).toBe(1);
    expect(seen.map((m) => (m as { kind: string }).kind)).toEqual(['progress', 'done']);
    expect(closed).toEqual(['ch1']);
    await expect(c.withChannel(() => {}, (ch) => c.tarnelSyncProject('p', 'https://s', 't', ch, false))).rejects.toBe('Sync was cancelled');
    expect(closed).toEqual(['ch1', 'ch2']);
  });
});
