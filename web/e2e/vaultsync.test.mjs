// End-to-end: under the headless host's content security policy the page
// reaches the collaboration stand-in's vault channel and live note sockets,
// and loads the voice capture worklet from its own asset (a blob URL is refused).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, pageErrors, startCollabServer } from './support.mjs';

describe('vault sync sockets', { timeout: 90_000 }, () => {
  let browser, host, collab;

  before(async () => {
    collab = await startCollabServer();
    browser = await launchBrowser({ home: 'quill-vsync-' });
    host = browser.startHost();
  });
  after(async () => {
    await browser?.close();
    await collab?.stop();
  });

  it('opens /vault-sync and /sync to the stand-in and loads the capture worklet', async () => {
    const { user, token } = await collab.control('POST', '/accounts', { email: 'journey@example.test', name: 'Journey' });
    const { vaultId } = await collab.control('POST', '/orgs', { name: 'Team', ownerId: user.id });
    const { note } = await collab.control('POST', '/notes', { vaultId, userId: user.id, relPath: 'a.md', content: 'hello' });
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    const errors = pageErrors(page);
    await page.goto(await host.url);
    await page.waitForFunction(() => !!window.__QUILL__, null, { timeout: 15_000 });

    const got = await page.evaluate(
      async ({ base, token, vaultId, docId }) => {
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
        const within = (p, what) => Promise.race([p, new Promise((_, bad) => setTimeout(() => bad(new Error(`no ${what} within 10 s`)), 10_000))]);
        const post = async (path, body) => {
          const r = await fetch(`${base}${path}?clientVersion=0.2.2`, {
            method: 'POST',
            headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json', 'x-pelmar-origin': 'journey' },
            body: JSON.stringify(body),
          });
          return r.json();
        };
        const ws = base.replace(/^http/, 'ws');

        const vaultToken = (await post('/api/vault-sync-token', { vaultId })).token;
        const channel = new WebSocket(`${ws}/vault-sync`);
        channel.binaryType = 'arraybuffer';
        const ready = within(
          new Promise((ok, bad) => {
            channel.onopen = () =>
              channel.send(JSON.stringify({ t: 'hello', token: vaultToken, manifest: {}, priority: [], origin: 'journey', caps: ['voice', 'revocation-batches', 'bulk-regrant', 'member-removed', 'invitations'] }));
            channel.onmessage = (e) => typeof e.data === 'string' && JSON.parse(e.data).t === 'ready' && ok('ready');
            channel.onerror = () => bad(new Error('vault channel failed'));
          }),
          'ready frame',
        );

        await post('/api/sync-token', { docId });
        const live = new WebSocket(`${ws}/sync`);
        const liveOpen = within(new Promise((ok, bad) => ((live.onopen = () => ok('open')), (live.onerror = () => bad(new Error('live socket failed'))))), 'live socket');

        const ctx = new AudioContext();
        await within(ctx.audioWorklet.addModule('/assets/recorder-worklet-CLDyUNHg.js'), 'worklet');
        const node = new AudioWorkletNode(ctx, 'pelmar-recorder', { processorOptions: { batch: Math.round(ctx.sampleRate * 0.04) } });
        const blobUrl = URL.createObjectURL(new Blob(['registerProcessor("x", class extends AudioWorkletProcessor { process() { return true; } })'], { type: 'text/javascript' }));
        const blobRefused = await ctx.audioWorklet.addModule(blobUrl).then(() => false, () => true);

        const result = { ready: await ready, live: await liveOpen, worklet: node instanceof AudioWorkletNode, blobRefused };
        channel.close();
        live.close();
        await ctx.close();
        return { ...result, violations: violations.filter((v) => !v.includes('blob')) };
      },
      { base: collab.url, token, vaultId, docId: note.id },
    );
    assert.deepEqual(got, { ready: 'ready', live: 'open', worklet: true, blobRefused: true, violations: [] });
    assert.deepEqual(errors, []);
  });
});
