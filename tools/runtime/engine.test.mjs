// The shipped runtime, driven through its launcher by a test that plays the
// back end: scripted replies, every frame checked against the protocol and
// the front end's rules for requests and chat histories.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const buildDir = resolve(process.env.QUILL_BUILD_DIR ?? join(import.meta.dirname, '../../build/dev'));
const launcher = join(buildDir, 'orla-vxm-runtime');
const script = join(buildDir, 'tarnel/engine.mjs');
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const CALL_ID = /^[A-Za-z0-9_-]{1,128}$/;

function args(path) {
  return ['--permission', '--no-addons', '--disable-proto=throw', '--max-old-space-size=256', `--allow-fs-read=${path}`, path];
}

const children = [];
after(() => children.forEach((c) => c.kill('SIGKILL')));

function launch(path = script, argv = args(path)) {
  const child = spawn(launcher, argv, { env: {}, stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  child.stdout.setEncoding('utf8');
  const exited = new Promise((ok) => child.on('exit', (code) => ok(code)));
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  return { child, exited, stderr: () => stderr };
}

// One run of the runtime as the back end sees it.
class Run {
  constructor(options) {
    this.nonce = randomUUID();
    this.runId = randomUUID();
    this.options = {
      runId: this.runId,
      profileId: randomUUID(),
      model: 'test-model',
      content: 'Hallo',
      messages: [{ id: randomUUID(), role: 'user', content: 'Hallo', createdAt: new Date().toISOString() }],
      hasProject: false,
      terminal: false,
      ...options,
    };
    const { child, exited } = launch();
    this.child = child;
    this.exited = exited;
    this.frames = [];
    this.waiters = [];
    let rest = '';
    child.stdout.on('data', (d) => {
      rest += d;
      for (let i = rest.indexOf('\n'); i !== -1; i = rest.indexOf('\n')) {
        const frame = JSON.parse(rest.slice(0, i));
        rest = rest.slice(i + 1);
        assert.equal(frame.nonce, this.nonce);
        assert.equal(frame.runId, this.runId);
        this.frames.push(frame);
        this.waiters.shift()?.();
      }
    });
    this.write({ kind: 'start', options: this.options });
  }

  write(frame) {
    this.child.stdin.write(JSON.stringify({ nonce: this.nonce, runId: this.runId, ...frame }) + '\n');
  }

  // The next frame that is not a "state" report.
  async next() {
    for (;;) {
      while (!this.frames.length) await new Promise((ok) => this.waiters.push(ok));
      const f = this.frames.shift();
      if (f.kind !== 'state') return f;
      assert.equal(typeof f.payload.running, 'boolean');
      assert.equal(typeof f.payload.activity, 'string');
    }
  }

  async request(operation) {
    const f = await this.next();
    assert.equal(f.kind, 'request', JSON.stringify(f));
    assert.equal(f.operation, operation);
    assert.match(f.requestId, UUID);
    return f;
  }

  reply(request, value, error) {
    const frame = { kind: 'reply', requestId: request.requestId, ok: error === undefined, value: value ?? null };
    if (error !== undefined) frame.error = error;
    this.write(frame);
  }

  async kind(kind) {
    const f = await this.next();
    assert.equal(f.kind, kind, JSON.stringify(f));
    return f;
  }
}

function checkHistory(history) {
  assert.ok(Array.isArray(history) && history.length <= 1000);
  const ids = new Set();
  for (const m of history) {
    assert.ok(typeof m.id === 'string' && m.id && !ids.has(m.id));
    ids.add(m.id);
    assert.ok(['system', 'user', 'assistant', 'tool'].includes(m.role));
    assert.equal(typeof m.content, 'string');
    assert.ok([...m.content].length <= 100_000);
    assert.ok(!Number.isNaN(Date.parse(m.createdAt)) && new Date(m.createdAt).toISOString() === m.createdAt);
    if (m.tool_calls) {
      assert.equal(m.role, 'assistant');
      for (const c of m.tool_calls) {
        assert.match(c.id, CALL_ID);
        assert.equal(c.type, 'function');
        assert.equal(typeof c.function.name, 'string');
        assert.equal(typeof c.function.arguments, 'string');
      }
    }
    if ('tool_call_id' in m) assert.equal(m.role, 'tool');
  }
}

function checkCompletion(run, req) {
  const p = req.payload;
  assert.equal(p.runId, run.options.runId);
  assert.equal(p.profileId, run.options.profileId);
  assert.equal(p.model, run.options.model);
  assert.ok(Array.isArray(p.messages) && p.messages.length >= 1 && p.messages.length <= 1000);
  assert.ok(Number.isInteger(p.maxTokens) && p.maxTokens >= 1 && p.maxTokens <= 8192);
  for (const m of p.messages) assert.ok(['system', 'developer', 'user', 'assistant', 'tool'].includes(m.role));
  const names = (p.tools ?? []).map((t) => {
    assert.equal(t.type, 'function');
    assert.equal(typeof t.function.description, 'string');
    assert.equal(typeof t.function.parameters, 'object');
    return t.function.name;
  });
  assert.ok(names.length <= 5);
  return names;
}

async function access(run) {
  const r = await run.request('assertAccess');
  assert.equal(r.payload, null);
  run.reply(r, null);
}

// Answers the completion with `message`; returns the request.
async function complete(run, message) {
  const r = await run.request('complete');
  checkCompletion(run, r);
  run.reply(r, { message: { role: 'assistant', ...message }, usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 } });
  return r;
}

async function finish(run) {
  const save = await run.request('save');
  checkHistory(save.payload);
  run.reply(save, null);
  const done = await run.kind('finished');
  checkHistory(done.payload);
  assert.equal(await run.exited, 0);
  return done.payload;
}

test('a plain answer: access, one completion, save, finished', async () => {
  const run = new Run();
  await access(run);
  const req = await complete(run, { content: 'Guten Tag' });
  assert.equal(req.payload.tools, undefined);
  checkHistory((await run.kind('messages')).payload);
  const history = await finish(run);
  assert.deepEqual(history.map((m) => [m.role, m.content]), [['user', 'Hallo'], ['assistant', 'Guten Tag']]);
});

test('tools are offered only with a project, run_command only with a terminal', async () => {
  for (const [options, want] of [
    [{ hasProject: false, terminal: true }, []],
    [{ hasProject: true, terminal: false }, ['list_files', 'read_file', 'search_files', 'write_file']],
    [{ hasProject: true, terminal: true }, ['list_files', 'read_file', 'search_files', 'write_file', 'run_command']],
  ]) {
    const run = new Run(options);
    await access(run);
    const r = await run.request('complete');
    assert.deepEqual(checkCompletion(run, r), want);
    run.child.stdin.end(); // no one left to answer: the runtime ends
    assert.equal(await run.exited, 0);
  }
});

test('tool rounds: calls with refused ids get new ones, answers follow their calls', async () => {
  const run = new Run({ hasProject: true });
  await access(run);
  await complete(run, {
    content: null,
    tool_calls: [
      { id: 'not an id!', type: 'function', function: { name: 'read_file', arguments: '{"path":"a.md"}' } },
      { id: 'x'.repeat(129), type: 'function', function: { name: 'list_files', arguments: '' } },
    ],
  });
  const first = (await run.kind('messages')).payload.at(-1);
  const ids = first.tool_calls.map((c) => c.id);
  assert.ok(ids.every((id) => CALL_ID.test(id)) && ids[0] !== ids[1]);

  const read = await run.request('tool');
  assert.deepEqual(read.payload, { call: first.tool_calls[0], args: { path: 'a.md' }, needsApproval: false });
  run.reply(read, { path: 'a.md', content: 'Inhalt' });
  assert.equal((await run.kind('messages')).payload.at(-1).tool_call_id, ids[0]);
  const list = await run.request('tool');
  assert.deepEqual(list.payload.args, {});
  assert.equal(list.payload.call.function.arguments, '{}');
  run.reply(list, undefined, 'Kein lokaler Projektordner verbunden.');
  await run.kind('messages');

  const again = await complete(run, { content: 'Fertig' });
  const tools = again.payload.messages.filter((m) => m.role === 'tool');
  assert.deepEqual(tools.map((m) => m.tool_call_id), ids);
  assert.match(tools[0].content, /Inhalt/);
  assert.equal(tools[1].content, 'Kein lokaler Projektordner verbunden.');
  await run.kind('messages');
  checkHistory(await finish(run));
});

test('a denied write reaches the model as the tool answer', async () => {
  const run = new Run({ hasProject: true });
  await access(run);
  const args = { path: 'b.md', content: 'neu' };
  await complete(run, { content: '', tool_calls: [{ id: 'w1', type: 'function', function: { name: 'write_file', arguments: JSON.stringify(args) } }] });
  await run.kind('messages');
  const write = await run.request('tool');
  assert.equal(write.payload.needsApproval, true);
  assert.deepEqual(write.payload.args, args);
  const denial = { denied: true, message: 'Die Person hat diesen Werkzeugaufruf abgelehnt. Ohne neue Freigabe nicht ausführen.' };
  run.reply(write, denial);
  await run.kind('messages');
  const next = await complete(run, { content: 'Verstanden' });
  assert.deepEqual(JSON.parse(next.payload.messages.at(-1).content), denial);
  await run.kind('messages');
  await finish(run);
});

test('an oversized tool answer is cut to 100,000 characters', async () => {
  const run = new Run({ hasProject: true });
  await access(run);
  await complete(run, { content: '', tool_calls: [{ id: 'r', type: 'function', function: { name: 'search_files', arguments: '{"query":"q"}' } }] });
  await run.kind('messages');
  run.reply(await run.request('tool'), '\u{1F600}'.repeat(150_000));
  const tool = (await run.kind('messages')).payload.at(-1);
  assert.equal([...tool.content].length, 100_000);
  assert.ok(tool.content.startsWith('\u{1F600}'));
  await complete(run, { content: 'ok' });
  await run.kind('messages');
  await finish(run);
});

test('a tool answer that would outgrow the chat ends the run instead', async () => {
  const long = Array.from({ length: 19 }, () => ({ id: randomUUID(), role: 'user', content: 'a'.repeat(99_000), createdAt: new Date().toISOString() }));
  const run = new Run({ hasProject: true, messages: [...long, { id: randomUUID(), role: 'user', content: 'Hallo', createdAt: new Date().toISOString() }] });
  await access(run);
  await complete(run, { content: '', tool_calls: [{ id: 'r', type: 'function', function: { name: 'read_file', arguments: '{"path":"x"}' } }] });
  checkHistory((await run.kind('messages')).payload);
  run.reply(await run.request('tool'), 'b'.repeat(100_000));
  assert.equal((await run.kind('failed')).payload, 'Dieser Chat ist zu groß. Starte einen neuen Chat für die Fortsetzung.');
  assert.equal(await run.exited, 0);
});

test('cancel while a completion is pending: one save, then finished', async () => {
  const run = new Run();
  await access(run);
  const pending = await run.request('complete');
  run.write({ kind: 'cancel' });
  const save = await run.request('save');
  checkHistory(save.payload);
  run.reply(pending, { message: { role: 'assistant', content: 'zu spät' } }); // given up: ignored
  run.reply(save, null);
  const done = await run.kind('finished');
  assert.deepEqual(done.payload.map((m) => m.content), ['Hallo']);
  assert.equal(await run.exited, 0);
  assert.deepEqual(run.frames, []);
});

test('a reply with another nonce fails the run', async () => {
  const run = new Run();
  const r = await run.request('assertAccess');
  run.child.stdin.write(JSON.stringify({ nonce: randomUUID(), runId: run.runId, kind: 'reply', requestId: r.requestId, ok: true, value: null }) + '\n');
  const failed = await run.kind('failed');
  assert.equal(typeof failed.payload, 'string');
  assert.ok(Buffer.byteLength(failed.payload) <= 4096);
  assert.equal(await run.exited, 0);
});

test('the runtime can start no process and read no other file', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quill-runtime-'));
  try {
    const probe = join(dir, 'probe.mjs');
    writeFileSync(join(dir, 'secret.txt'), 'secret');
    writeFileSync(probe, `
      import { readFileSync } from 'node:fs';
      import { execFileSync } from 'node:child_process';
      const out = {};
      for (const [k, f] of [['read', () => readFileSync(${JSON.stringify(join(dir, 'secret.txt'))})],
                            ['spawn', () => execFileSync('/bin/true')],
                            ['self', () => readFileSync(process.argv[1])]]) {
        try { f(); out[k] = 'ok'; } catch (e) { out[k] = e.code; }
      }
      out.env = Object.keys(process.env);
      process.stdout.write(JSON.stringify(out));
    `);
    const { child, exited } = launch(probe);
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    assert.equal(await exited, 0);
    assert.deepEqual(JSON.parse(out), { read: 'ERR_ACCESS_DENIED', spawn: 'ERR_ACCESS_DENIED', self: 'ok', env: [] });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the launcher takes exactly its six arguments', async () => {
  for (const argv of [args(script).slice(0, 5), [...args(script), 'extra'], [...args(script).slice(0, 5), '/etc/passwd'], ['--permission', ...args(script).slice(0, 5)]]) {
    const run = launch(script, argv);
    assert.equal(await run.exited, 2);
    assert.equal(run.stderr().trim().split('\n').length, 1);
  }
});
