// The headless host under hostile clients: closed connections never hold a
// descriptor, a kept connection checks each of its requests, huge vault files stream without memory or a blocked loop, the
// bridge's body limit holds, and the token exchange redirects only to our
// own origin. Plain sockets: no browser needed.
import { closeSync, mkdirSync, openSync, readdirSync, readFileSync, rmSync, ftruncateSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { WebSocket } from 'ws';
import { startHost, tempDir, until } from './support.mjs';

// One request on its own connection; the answer's head and body once the
// announced length is in. The client then closes, as a browser tab does.
function exchange(port, request, { bodyBytes = Infinity } = {}) {
  return new Promise((ok, fail) => {
    const socket = connect(port, '127.0.0.1');
    let pending = Buffer.alloc(0);
    const chunks = [];
    let head = null;
    let length = 0;
    let got = 0;
    let settled = false;
    const answer = () => ({ head, status: Number(head.split(' ')[1]), body: Buffer.concat(chunks) });
    const settle = () => {
      settled = true;
      socket.destroy();
      ok(answer());
    };
    socket.on('data', (d) => {
      if (settled) return;
      if (!head) {
        pending = Buffer.concat([pending, d]);
        const end = pending.indexOf('\r\n\r\n');
        if (end < 0) return;
        head = pending.subarray(0, end).toString();
        d = pending.subarray(end + 4);
        length = Number(/content-length: (\d+)/i.exec(head)?.[1] ?? 0);
      }
      chunks.push(d);
      got += d.length;
      if (got >= Math.min(length, bodyBytes)) settle();
    });
    socket.on('error', (e) => settled || fail(e));
    socket.on('close', () => {
      if (settled) return;
      settled = true;
      head ? ok(answer()) : fail(new Error('closed before an answer'));
    });
    socket.write(request);
  });
}

// Several requests in turn on one connection: each answer's head and body,
// and whether the host ended the connection. After an answer that says it
// closes the connection nothing more is sent.
function keptExchanges(port, requests, { closeFirst = false } = {}) {
  return new Promise((ok, fail) => {
    const socket = connect(port, '127.0.0.1');
    const answers = [];
    let pending = Buffer.alloc(0);
    let next = 0;
    let ended = false;
    let closing = false;
    const send = () => {
      if (closing) return;
      if (next < requests.length) socket.write(requests[next++]);
      else if (closeFirst) socket.destroy();
      else ok({ answers, ended });
    };
    const parse = () => {
      for (;;) {
        const end = pending.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = pending.subarray(0, end).toString();
        const length = Number(/content-length: (\d+)/i.exec(head)?.[1] ?? 0);
        if (pending.length < end + 4 + length) return;
        answers.push({ head, status: Number(head.split(' ')[1]), body: pending.subarray(end + 4, end + 4 + length).toString() });
        pending = pending.subarray(end + 4 + length);
        closing ||= /\r\nconnection: close/i.test(head);
        send();
      }
    };
    socket.on('data', (d) => {
      pending = Buffer.concat([pending, d]);
      parse();
    });
    socket.on('end', () => (ended = true));
    socket.on('error', (e) => (ended || closing ? null : fail(e)));
    socket.on('close', () => ok({ answers, ended: true }));
    send();
  });
}

const openFds = (pid) => readdirSync(`/proc/${pid}/fd`).length;
const peakRss = (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

describe('headless host limits', { timeout: 240_000 }, () => {
  let home, host, port, assetPort, token, vault;
  const get = (p, path, headers = '') =>
    `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${p}\r\n${headers}\r\n`;
  const auth = () => `Authorization: Bearer ${token}\r\n`;
  const assetPath = (file) => `/${encodeURIComponent(file)}`;

  before(async () => {
    home = tempDir('quill-limits-');
    vault = join(home, 'vault');
    mkdirSync(vault, { recursive: true });
    writeFileSync(join(vault, 'a.md'), '# A\n');
    writeFileSync(join(vault, 'small.bin'), Buffer.from('0123456789'));
    host = startHost(home);
    const u = new URL(await host.url);
    port = Number(u.port);
    token = u.searchParams.get('token');
    const opened = await fetch(`${u.origin}/ipc/open_vault`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, Origin: u.origin, 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: vault }),
    });
    assert.equal(opened.status, 200, await opened.text());
    const page = await exchange(port, get(port, '/', auth()));
    const csp = /content-security-policy: (.*)/i.exec(page.head)[1];
    assetPort = Number(/media-src 'self' http:\/\/127\.0\.0\.1:(\d+)/.exec(csp)[1]);
  });

  after(async () => {
    await host?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it('holds no descriptor for a connection the client closed, whatever the answer', async () => {
    const kinds = [
      [200, port, get(port, '/index.html', auth())],
      [400, port, `POST /ipc/no_such_command HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${auth()}Origin: http://127.0.0.1:${port}\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}`],
      [401, port, get(port, '/index.html')],
      [403, port, `GET / HTTP/1.1\r\nHost: localhost:${port}\r\n${auth()}\r\n`],
      [200, assetPort, get(assetPort, assetPath(join(vault, 'small.bin')), auth())],
      [401, assetPort, get(assetPort, assetPath(join(vault, 'small.bin')))],
      [403, assetPort, get(assetPort, assetPath('/etc/passwd'), auth())],
      [404, assetPort, get(assetPort, assetPath(join(vault, 'nope.bin')), auth())],
    ];
    for (const [status, p, request] of kinds) assert.equal((await exchange(p, request)).status, status, request);
    const baseline = openFds(host.child.pid);
    const perKind = 5_000;
    for (const [status, p, request] of kinds) {
      let next = 0;
      const worker = async () => {
        while (next++ < perKind) {
          const r = await exchange(p, request);
          if (r.status !== status) throw new Error(`${r.status} for ${request}`);
        }
      };
      await Promise.all(Array.from({ length: 32 }, worker));
    }
    // The host closes each connection after its answer; the last few may
    // still be on their way out.
    await until(() => openFds(host.child.pid) <= baseline + 8, `descriptors back near ${baseline}`, 20_000);
  });

  it('keeps a connection between requests and checks every request on it', async () => {
    const exchangeToken = await exchange(port, get(port, `/?token=${token}`));
    const cookie = /set-cookie: quill_session=([0-9a-f]+)/i.exec(exchangeToken.head)[1];
    const origin = `Origin: http://127.0.0.1:${port}\r\n`;
    const call = (headers) =>
      `POST /ipc/${encodeURIComponent('plugin:app|version')} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${headers}Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}`;
    // each refusal comes after two admitted requests on the same connection
    const refusals = [
      [401, 'no session', call(origin)],
      [401, 'a wrong cookie', call(`${origin}Cookie: quill_session=${'0'.repeat(64)}\r\n`)],
      [401, 'a wrong token', call(`${origin}Authorization: Bearer ${'0'.repeat(64)}\r\n`)],
      [403, 'another origin', call(`Origin: http://127.0.0.1:1\r\n${auth()}`)],
      [403, 'another host', `GET /index.html HTTP/1.1\r\nHost: localhost:${port}\r\n${auth()}\r\n`],
    ];
    for (const [status, what, refused] of refusals) {
      const r = await keptExchanges(port, [call(`${origin}Cookie: quill_session=${cookie}\r\n`), get(port, '/index.html', auth()), refused, call(`${origin}${auth()}`)]);
      assert.deepEqual(r.answers.map((a) => a.status), [200, 200, status], what);
      assert.equal(r.answers[0].body, '"0.2.2"');
      assert.doesNotMatch(r.answers[0].head, /connection: close/i, 'an admitted answer keeps its connection');
      assert.match(r.answers[2].head, /connection: close/i, what);
      assert.ok(r.ended, `the host ended the connection after ${what}`);
    }
  });

  it('holds no descriptor and no memory for kept connections the client closed', async () => {
    const pid = host.child.pid;
    const rss = () => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
    const pages = Array(5).fill(
      `POST /ipc/${encodeURIComponent('plugin:app|version')} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${auth()}Origin: http://127.0.0.1:${port}\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}`,
    );
    const files = Array(5).fill(get(assetPort, assetPath(join(vault, 'small.bin')), auth()));
    const round = async (n) => {
      let next = 0;
      const worker = async () => {
        while (next++ < n) {
          // five answers on one connection, closed by the client while it waits for more
          const [p, reqs] = next % 2 ? [port, pages] : [assetPort, files];
          const r = await keptExchanges(p, reqs, { closeFirst: true });
          if (r.answers.length !== reqs.length || r.answers.some((a) => a.status !== 200)) throw new Error(`answers ${r.answers.map((a) => a.status)}`);
          // and a connection opened and closed without a request
          await new Promise((ok) => connect(port, '127.0.0.1').on('connect', function () { this.end(); }).on('close', ok));
        }
      };
      await Promise.all(Array.from({ length: 32 }, worker));
    };
    await round(1_000);
    const baseline = openFds(pid);
    const before = rss();
    await round(5_000);
    await until(() => openFds(pid) <= baseline + 8, `descriptors back near ${baseline}`, 20_000);
    // each connection left behind would keep about 2 kB
    const grown = rss() - before;
    assert.ok(grown < 4 * 2 ** 20, `memory grew by ${grown} bytes over 10,000 connections`);
  });

  it('streams a 64 GB vault file in chunks and keeps answering meanwhile', async () => {
    const big = join(vault, 'huge.bin');
    const fd = openSync(big, 'w');
    ftruncateSync(fd, 64 * 2 ** 30); // sparse: no disk space taken
    closeSync(fd);
    const pid = host.child.pid;
    // A whole-file GET: the first 32 MiB arrive, then the client goes away.
    const stream = exchange(assetPort, get(assetPort, assetPath(big), auth()), { bodyBytes: 32 * 2 ** 20 });
    // The loop is not held by the file: a bridge call answers while it streams.
    const version = await fetch(`http://127.0.0.1:${port}/ipc/${encodeURIComponent('plugin:app|version')}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/json' },
      body: '{}',
    });
    assert.equal(await version.json(), '0.2.2');
    const whole = await stream;
    assert.equal(whole.status, 200);
    assert.match(whole.head, /content-length: 68719476736/i);
    assert.ok(whole.body.length >= 32 * 2 ** 20);
    assert.ok(whole.body.subarray(0, 1024).every((b) => b === 0));
    // Seeks to its end are answered from there.
    const tail = await exchange(assetPort, get(assetPort, assetPath(big), `${auth()}Range: bytes=68719476730-\r\n`));
    assert.equal(tail.status, 206);
    assert.match(tail.head, /content-range: bytes 68719476730-68719476735\/68719476736/i);
    assert.equal(tail.body.length, 6);
    const part = await exchange(assetPort, get(assetPort, assetPath(join(vault, 'small.bin')), `${auth()}Range: bytes=3-5\r\n`));
    assert.equal(part.body.toString(), '345');
    assert.ok(peakRss(pid) < 256 * 2 ** 20, `peak memory ${peakRss(pid)} bytes`);
    assert.equal(host.child.exitCode, null, 'the host is still running');
  });

  it('answers 413 to a bridge body past the limit without keeping it', async () => {
    const limit = 512 * 2 ** 20;
    const answer = await new Promise((ok, fail) => {
      const socket = connect(port, '127.0.0.1');
      let data = '';
      socket.on('data', (d) => (data += d));
      socket.on('close', () => ok(data));
      socket.on('error', fail);
      socket.write(`POST /ipc/read_note HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${auth()}Content-Type: application/json\r\nContent-Length: ${limit + 1}\r\n\r\n`);
      const chunk = Buffer.alloc(4 * 2 ** 20, 0x20);
      let left = limit + 1;
      const pump = () => {
        while (left > 0) {
          const n = Math.min(left, chunk.length);
          left -= n;
          if (!socket.write(n === chunk.length ? chunk : chunk.subarray(0, n))) return socket.once('drain', pump);
        }
      };
      pump();
    });
    assert.match(answer, /^HTTP\/1\.1 413 /);
    assert.ok(answer.endsWith('payload too large'));
    assert.ok(peakRss(host.child.pid) < 256 * 2 ** 20, `peak memory ${peakRss(host.child.pid)} bytes`);
  });

  it('answers commands on the event socket by their ids and passes over a frame it cannot read', async () => {
    const origin = `http://127.0.0.1:${port}`;
    const ws = new WebSocket(`ws://127.0.0.1:${port}/events`, { headers: { Authorization: `Bearer ${token}`, Origin: origin } });
    const answers = new Map();
    ws.on('message', (d, binary) => {
      if (!binary) return;
      const kinds = ['json', 'bytes', 'text'];
      answers.set(d.readUInt32LE(0), { messages: d.readUInt32LE(4), status: d.readUInt16LE(8), kind: kinds[d[10]], body: d.subarray(11).toString() });
    });
    await new Promise((ok, fail) => (ws.once('open', ok), ws.once('error', fail)));
    const version = encodeURIComponent('plugin:app|version');
    const frames = [
      ['no header at all', null],
      ['x read_note\n{}', null],
      [`1 read_note\n${JSON.stringify({ path: 'a.md', expectedEpoch: null })}`, { status: 200, kind: 'json', body: '"# A\\n"' }],
      ['2 no_such_command\n{}', { status: 400, kind: 'text', body: 'Command no_such_command not found' }],
      ['3 read_note\n{"path": ', { status: 400, kind: 'text' }],
      [`4 ${version}\n`, { status: 200, kind: 'json' }],
      ['5 read_note\n{"path":"../out.md","expectedEpoch":null}', { status: 400, kind: 'text' }],
    ];
    for (const [frame] of frames) ws.send(frame);
    // bytes in, bytes out: a binary frame is the body of an octet-stream call
    ws.send(Buffer.concat([Buffer.from('6 read_note\n'), Buffer.from([1, 2, 3])]));
    await until(() => answers.size === 6, 'six answers', 10_000);
    for (const [frame, want] of frames.filter(([, w]) => w)) {
      const got = answers.get(Number(frame.split(' ')[0]));
      assert.equal(got.messages, 0, frame);
      assert.equal(got.status, want.status, frame);
      assert.equal(got.kind, want.kind, frame);
      if (want.body) assert.equal(got.body, want.body, frame);
    }
    assert.match(answers.get(6).body, /bytes payload/);
    ws.close();
  });

  it('sends the token exchange only to a path of its own origin', async () => {
    for (const path of ['//evil.example/', '/\\evil.example/', '///evil.example/x']) {
      const r = await exchange(port, get(port, `${path}?token=${token}`));
      assert.equal(r.status, 303, path);
      const location = /location: (.*)/i.exec(r.head)[1];
      assert.equal(new URL(location).origin, `http://127.0.0.1:${port}`, location);
      assert.ok(new URL(location).pathname.startsWith('/evil.example/'), location);
    }
  });
});
