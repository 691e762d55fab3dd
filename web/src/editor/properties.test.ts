// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { EditorState, Text } from '@codemirror/state';
import {
  addProperty, carryFrontMatter, convertValue, findFrontMatter, parseFrontMatter, propertyTypeOf, removeProperty, renameProperty,
  setPropertyValue, type PropertyValue,
} from './properties';

const doc = (s: string) => Text.of(s.split('\n'));
function parse(s: string) {
  const d = doc(s);
  const block = findFrontMatter(d);
  if (!block) throw new Error('no block');
  return { d, block, res: parseFrontMatter(d, block) };
}
function entries(s: string) {
  const { res } = parse(s);
  if (!res.ok) throw new Error(res.reason);
  return res.entries;
}
const apply = (s: string, changes: unknown) => EditorState.create({ doc: s }).update({ changes: changes as never }).state.doc.toString();

describe('front matter', () => {
  it.each([
    ['---\na: 1', null],
    ['---\na: 1\n---\nbody', { from: 0, to: 12, closeLine: 3, contentFrom: 4, contentTo: 8 }],
    ['---\n---\n', { from: 0, to: 7, closeLine: 2, contentFrom: 4, contentTo: 4 }],
    ['x\n---\n---', null],
  ] as const)('block of %j', (text, want) => {
    const b = findFrontMatter(doc(text));
    if (want === null) expect(b).toBeNull();
    else expect(b).toMatchObject(want);
  });

  it.each([
    ['a:\n  b: 1', 'nested'],
    ['a: {b: 1}', 'nested'],
    ['a: &x 1', 'unsupported-scalar'],
    ['a: >\n  folded', 'unsupported-scalar'],
    ['a: 1\na: 2', 'duplicate-key'],
    ['a:\n\t- x', 'malformed'],
    ['- x', 'malformed'],
    ['a: [x, b', 'malformed'],
    ['a: [x, [y]]', 'malformed'],
    ['a: "open', 'malformed'],
    ['no colon', 'malformed'],
    ['a: [x]\n- y', 'malformed'],
    ['a:\n  - k: v', 'nested'],
    ['a:\n  - |', 'unsupported-scalar'],
    ['...', 'malformed'],
  ])('refuses %j as %s', (yaml, reason) => {
    expect(parse(`---\n${yaml}\n---\n`).res).toEqual({ ok: false, reason });
  });

  it('reads kinds, quotes, comments and both list styles with their spans', () => {
    const text = [
      '---',
      '# comment',
      'title: "Hello: \\"you\\""',
      "single: 'it''s'",
      'n: -1.5e3',
      'flag: true',
      'day: 2024-01-01',
      'at: 2024-01-01T10:00:00Z',
      'empty:',
      'note: # c',
      'flow: [a, "b, c", \'d\']',
      'none: []',
      'block:',
      '    - one',
      '    - "two" # c',
      '"quoted key": x # trailing',
      '---',
      'body',
    ].join('\n');
    const es = entries(text);
    const byKey = Object.fromEntries(es.map((e) => [e.key, e]));
    expect(Object.fromEntries(es.map((e) => [e.key, e.value]))).toEqual({
      title: { kind: 'text', value: 'Hello: "you"' },
      single: { kind: 'text', value: "it's" },
      n: { kind: 'number', value: -1500 },
      flag: { kind: 'checkbox', value: true },
      day: { kind: 'date', value: '2024-01-01' },
      at: { kind: 'datetime', value: '2024-01-01T10:00:00Z' },
      empty: { kind: 'text', value: '' },
      note: { kind: 'text', value: '' },
      flow: { kind: 'list', value: ['a', 'b, c', 'd'] },
      none: { kind: 'list', value: [] },
      block: { kind: 'list', value: ['one', 'two'] },
      'quoted key': { kind: 'text', value: 'x' },
    });
    const slice = (s: { from: number; to: number }) => text.slice(s.from, s.to);
    expect(byKey.block).toMatchObject({ listStyle: 'block', listIndent: '    ', raw: '\n    - one\n    - "two" # c' });
    expect(slice(byKey.block.lineSpan)).toBe('block:\n    - one\n    - "two" # c');
    expect(byKey.flow.listStyle).toBe('flow');
    expect(slice(byKey['quoted key'].keySpan)).toBe('quoted key');
    expect(byKey['quoted key'].raw).toBe(' x');
    expect(byKey.note.raw).toBe('');
    expect(byKey.note.valueSpan.from).toBe(text.indexOf('note:') + 5);
    expect(byKey.title.raw).toBe(' "Hello: \\"you\\""');
  });
});

describe('writing properties', () => {
  // Each value written into "k:" and read back.
  it.each<[PropertyValue, string, PropertyValue]>([
    [{ kind: 'text', value: 'a: b' }, 'k: "a: b"', { kind: 'text', value: 'a: b' }],
    [{ kind: 'text', value: 'true' }, 'k: "true"', { kind: 'text', value: 'true' }],
    [{ kind: 'text', value: '42' }, 'k: "42"', { kind: 'text', value: '42' }],
    [{ kind: 'text', value: '2024-01-01' }, 'k: "2024-01-01"', { kind: 'text', value: '2024-01-01' }],
    [{ kind: 'text', value: 'line\nbreak\t"q"\\' }, 'k: "line\\nbreak\\t\\"q\\"\\\\"', { kind: 'text', value: 'line\nbreak\t"q"\\' }],
    [{ kind: 'text', value: ' padded' }, 'k: " padded"', { kind: 'text', value: ' padded' }],
    [{ kind: 'text', value: '-dash' }, 'k: "-dash"', { kind: 'text', value: '-dash' }],
    [{ kind: 'text', value: 'plain words' }, 'k: plain words', { kind: 'text', value: 'plain words' }],
    [{ kind: 'text', value: '' }, 'k:', { kind: 'text', value: '' }],
    [{ kind: 'number', value: 3.5 }, 'k: 3.5', { kind: 'number', value: 3.5 }],
    [{ kind: 'checkbox', value: false }, 'k: false', { kind: 'checkbox', value: false }],
    [{ kind: 'date', value: '2024-02-03' }, 'k: 2024-02-03', { kind: 'date', value: '2024-02-03' }],
    [{ kind: 'datetime', value: '2024-02-03T04:05' }, 'k: 2024-02-03T04:05', { kind: 'datetime', value: '2024-02-03T04:05' }],
    [{ kind: 'list', value: [] }, 'k: []', { kind: 'list', value: [] }],
    [{ kind: 'list', value: ['a', 'b, c', 'x: y'] }, 'k: [a, "b, c", "x: y"]', { kind: 'list', value: ['a', 'b, c', 'x: y'] }],
  ])('%j is written %j and reads back', (value, line, back) => {
    const text = '---\nk: old\n---\n';
    const [e] = entries(text);
    const out = apply(text, setPropertyValue(e, value));
    expect(out).toBe(`---\n${line}\n---\n`);
    expect(entries(out)[0].value).toEqual(back);
  });

  it('keeps a block list block-styled with its indent, and writes nothing for an unchanged value', () => {
    const text = '---\ntags:\n    - a\n    - b\nx: 1\n---\n';
    const [tags, x] = entries(text);
    expect(apply(text, setPropertyValue(tags, { kind: 'list', value: ['a', 'c', 'd'] }))).toBe('---\ntags:\n    - a\n    - c\n    - d\nx: 1\n---\n');
    expect(setPropertyValue(tags, { kind: 'list', value: ['a', 'b'] })).toEqual([]);
    expect(setPropertyValue(x, { kind: 'number', value: 1 })).toEqual([]);
  });

  it('renames with quoting, removes whole lines, adds with and without a block', () => {
    const text = '---\n"a b": 1\nc: [x]\n---\nbody';
    const [ab, c] = entries(text);
    expect(apply(text, renameProperty(ab, ' key: odd '))).toBe('---\n"key: odd": 1\nc: [x]\n---\nbody');
    expect(apply(text, renameProperty(c, 'd'))).toBe('---\n"a b": 1\nd: [x]\n---\nbody');
    expect(renameProperty(c, ' c ')).toEqual([]);
    expect(renameProperty(c, '  ')).toEqual([]);
    expect(apply(text, removeProperty(doc(text), ab))).toBe('---\nc: [x]\n---\nbody');
    const d = doc(text);
    expect(apply(text, addProperty(d, findFrontMatter(d), entries(text), 'property', { kind: 'text', value: '' }))).toBe(
      '---\n"a b": 1\nc: [x]\nproperty:\n---\nbody',
    );
    const bare = doc('body');
    expect(apply('body', addProperty(bare, null, [], 'n', { kind: 'number', value: 2 }))).toBe('---\nn: 2\n---\nbody');
    const empty = '---\n# only a comment\n---\n';
    expect(apply(empty, addProperty(doc(empty), findFrontMatter(doc(empty)), [], 'k', { kind: 'list', value: ['a'] }))).toBe(
      '---\n# only a comment\nk: [a]\n---\n',
    );
  });
});

describe('property types', () => {
  it.each<[string, PropertyValue, Record<string, string>, string]>([
    ['Tags', { kind: 'text', value: '' }, { Tags: 'number' }, 'tags'],
    ['tag', { kind: 'text', value: '' }, {}, 'tags'],
    ['Alias', { kind: 'list', value: [] }, {}, 'aliases'],
    ['when', { kind: 'text', value: '2024-01-01 10:00' }, { when: 'datetime' }, 'datetime'],
    ['n', { kind: 'number', value: 1 }, {}, 'number'],
  ])('%s with %j under %j is %s', (key, value, map, want) => {
    expect(propertyTypeOf(key, value, new Map(Object.entries(map)) as never)).toBe(want);
  });

  it.each<[PropertyValue, string, PropertyValue]>([
    [{ kind: 'text', value: 'a, b ,' }, 'list', { kind: 'list', value: ['a', 'b', ''] }],
    [{ kind: 'text', value: '' }, 'tags', { kind: 'list', value: [] }],
    [{ kind: 'list', value: ['x', 'y'] }, 'text', { kind: 'text', value: 'x, y' }],
    [{ kind: 'text', value: ' 12 ' }, 'number', { kind: 'number', value: 12 }],
    [{ kind: 'text', value: 'twelve' }, 'number', { kind: 'text', value: 'twelve' }],
    [{ kind: 'text', value: ' true ' }, 'checkbox', { kind: 'checkbox', value: true }],
    [{ kind: 'text', value: 'yes' }, 'checkbox', { kind: 'checkbox', value: false }],
    [{ kind: 'datetime', value: '2024-01-01T10:00' }, 'date', { kind: 'date', value: '2024-01-01' }],
    [{ kind: 'checkbox', value: true }, 'datetime', { kind: 'datetime', value: 'true' }],
  ])('%j to %s gives %j', (value, type, want) => {
    expect(convertValue(value, type as never)).toEqual(want);
  });
});

describe('vault type map', () => {
  afterEach(() => vi.useRealTimers());

  it('loads once per epoch, and two quick changes write the document once, 400 ms after the second', async () => {
    vi.resetModules();
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    vi.doMock('../ipc/commands', () => ({
      getVaultTypes: async () => {
        calls.push({ cmd: 'get_vault_types', args: {} });
        return { version: 1, types: { due: 'date', bad: 'nonsense' } };
      },
      setVaultTypes: async (content: string) => void calls.push({ cmd: 'set_vault_types', args: { content } }),
    }));
    const t = await import('./propertyTypes');
    await Promise.all([t.loadPropertyTypes(3), t.loadPropertyTypes(3)]);
    await t.loadPropertyTypes(3);
    expect(calls.filter((c) => c.cmd === 'get_vault_types')).toHaveLength(1);
    expect([...t.propertyTypes()]).toEqual([['due', 'date']]);
    vi.useFakeTimers();
    const heard = vi.fn();
    t.onPropertyTypesChanged(heard);
    t.setPropertyType('size', 'number', 3);
    vi.advanceTimersByTime(300);
    t.setPropertyType('size', 'text', 3);
    t.setPropertyType('tags', 'text', 3);
    vi.advanceTimersByTime(399);
    expect(calls.some((c) => c.cmd === 'set_vault_types')).toBe(false);
    vi.advanceTimersByTime(1);
    const writes = calls.filter((c) => c.cmd === 'set_vault_types');
    expect(writes).toHaveLength(1);
    expect(writes[0].args.content).toBe(JSON.stringify({ version: 1, types: { due: 'date', size: 'text' } }, null, 2));
    expect(heard).toHaveBeenCalledTimes(2);
    vi.doUnmock('../ipc/commands');
  });
});

describe('front-matter block after edits', () => {
  // Each edit applies to the text the previous ones left; the block must be the one a fresh search finds.
  const body = 'para\n\n'.repeat(2_000);
  const start = '---\ntitle: x\n' + body;
  const edits: [string, (d: string) => { from: number; to?: number; insert: string }][] = [
    ['a key in the body of an unclosed block', (d) => ({ from: d.length - 3, insert: 'q' })],
    ['a closing line typed far down', (d) => ({ from: d.length - 3, insert: '\n---\n' })],
    ['a key after the closing line', (d) => ({ from: d.length - 1, insert: 'z' })],
    ['an earlier closing line', (d) => ({ from: d.indexOf('para'), insert: '---\n' })],
    ['a key inside the block', () => ({ from: 5, insert: 'k' })],
    ['the closing line removed', (d) => ({ from: d.indexOf('---', 4), to: d.indexOf('---', 4) + 4, insert: '' })],
    ['the opening line broken', () => ({ from: 0, to: 1, insert: '' })],
    ['the opening line mended', () => ({ from: 0, insert: '-' })],
  ];
  it('is the one a fresh search finds, edit after edit', () => {
    let s = EditorState.create({ doc: start });
    findFrontMatter(s.doc);
    for (const [what, edit] of edits) {
      const tr = s.update({ changes: edit(s.doc.toString()) });
      carryFrontMatter(tr);
      s = tr.state;
      expect(findFrontMatter(s.doc), what).toEqual(findFrontMatter(Text.of(s.doc.toString().split('\n'))));
    }
  });
});
