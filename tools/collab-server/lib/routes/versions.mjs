// Note versions: the text of a note kept at a moment, listed newest first,
// read one by one, and put back as the note's text (the text before a revert
// is kept as a version of its own). The control API takes a snapshot when a
// test asks; the stand-in keeps none by itself.
import { createHash, randomUUID } from 'node:crypto';
import * as Y from 'yjs';
import { requireSession } from '../auth.mjs';
import { fail, json } from '../http.mjs';

export function registerVersions(app) {
  const { router, model, store } = app;
  const listKey = (docId) => `/versions/${docId}`;
  const list = (docId) => store.get('plain', listKey(docId)) ?? [];
  const noteFor = (ctx) => {
    const { user } = requireSession(ctx);
    const note = model.note(ctx.params.docId);
    if (!note) fail(404, 'unknown_note', 'No such note');
    model.requireVault(note.vaultId, user.id);
    return { note, user };
  };
  const snapshot = (note, cause, user = null) => {
    const content = model.docs.text(note.vaultId, note.id);
    const v = {
      id: randomUUID(), createdAt: new Date().toISOString(), cause, size: Buffer.byteLength(content),
      sha256: createHash('sha256').update(content).digest('hex'), authorId: user?.id ?? null, authorName: user?.name ?? null, content,
    };
    store.put('plain', listKey(note.id), [v, ...list(note.id)]);
    return v;
  };
  const view = ({ content, ...rest }) => rest;
  app.snapshotVersion = (docId, cause = 'auto') => {
    const note = model.note(docId);
    if (!note) fail(404, 'unknown_note', 'No such note');
    return view(snapshot(note, cause));
  };

  router.add('GET', '/api/notes/:docId/versions', (ctx) => json(200, { versions: list(noteFor(ctx).note.id).map(view) }));
  router.add('GET', '/api/notes/:docId/versions/:version', (ctx) => {
    const v = list(noteFor(ctx).note.id).find((x) => x.id === ctx.params.version);
    if (!v) fail(404, 'unknown_version', 'No such version');
    return json(200, v);
  });
  router.add('POST', '/api/notes/:docId/versions/:version/revert', (ctx) => {
    const { note, user } = noteFor(ctx);
    const v = list(note.id).find((x) => x.id === ctx.params.version);
    if (!v) fail(404, 'unknown_version', 'No such version');
    snapshot(note, 'pre-revert', user);
    // the whole text replaced in one change, which reaches every open copy
    const doc = new Y.Doc();
    const state = model.docs.state(note.vaultId, note.id);
    if (state) Y.applyUpdate(doc, state);
    const before = Y.encodeStateVector(doc);
    const text = doc.getText('content');
    doc.transact(() => {
      text.delete(0, text.length);
      text.insert(0, v.content);
    });
    model.docs.apply(note.vaultId, note.id, Y.encodeStateAsUpdate(doc, before), {});
    doc.destroy();
    return json(200, { reverted: true, versionId: v.id });
  });
}
