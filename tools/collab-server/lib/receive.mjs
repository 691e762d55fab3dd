// Receiving a request body into the data folder's temporaries.
import { createHash } from 'node:crypto';
import { createWriteStream, rmSync } from 'node:fs';

// Streams a request body to a temporary; resolves {tmp, size, sha256} only
// when exactly `expected` bytes arrived (null otherwise, nothing kept).
export function receive(ctx, store, expected) {
  const { req, entry } = ctx;
  const tmp = store.tempPath();
  const out = createWriteStream(tmp, { flags: 'wx' });
  const hash = createHash('sha256');
  let size = 0;
  let broken = false;
  return new Promise((resolve) => {
    out.on('error', () => abandon());
    const abandon = () => {
      if (broken) return;
      broken = true;
      entry.outcome = 'cut';
      out.destroy();
      rmSync(tmp, { force: true });
      resolve(null);
    };
    req.on('data', (chunk) => {
      size += chunk.length;
      entry.bodySize = size;
      if (expected !== null && size > expected) return abandon();
      hash.update(chunk);
      if (!out.write(chunk)) {
        req.pause();
        out.once('drain', () => req.resume());
      }
    });
    req.on('aborted', abandon);
    req.on('error', abandon);
    req.on('close', () => !req.complete && abandon());
    req.on('end', () => {
      if (broken) return;
      if (expected !== null && size !== expected) return abandon();
      out.end(() => !broken && resolve({ tmp, size, sha256: hash.digest('hex') }));
    });
  });
}

