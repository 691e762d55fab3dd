// Hashes note texts off the page's thread: encoding and digesting a large
// note there would stall typing.
self.onmessage = async (e: MessageEvent<{ id: number; text: string }>) => {
  const d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(e.data.text));
  const hex = Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join('');
  self.postMessage({ id: e.data.id, hex });
};
