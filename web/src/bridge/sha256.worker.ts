// Hashes a large note's text and encodes it as a JSON string for its save, off the page's
// thread: doing either for a large note there would stall typing. The text comes once for both.
// A text that is only written (no hash job) is only encoded.
self.onmessage = async (e: MessageEvent<{ text: string; json: number; hash?: number }>) => {
  const { text, json, hash } = e.data;
  // A Blob crosses back as a handle, without copying the bytes on the page's thread.
  self.postMessage({ id: json, body: new Blob([JSON.stringify(text)]) });
  if (!hash) return;
  const d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  const hex = Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join('');
  self.postMessage({ id: hash, hex });
};

export {};
