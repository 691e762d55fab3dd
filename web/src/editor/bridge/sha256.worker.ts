// Hashes note texts and encodes large saves off the page's thread: doing
// either for a large note there would stall typing.
self.onmessage = async (e: MessageEvent<{ id: number; text?: string; json?: unknown }>) => {
  const { id, text, json } = e.data;
  if (json !== undefined) {
    const body = new TextEncoder().encode(JSON.stringify(json));
    (self as unknown as Worker).postMessage({ id, body }, [body.buffer]);
    return;
  }
  const d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text ?? ''));
  const hex = Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join('');
  self.postMessage({ id, hex });
};
