// An assistant answer of 100,000 characters of Markdown (paragraphs, lists,
// code) rendered after every 128-character delta while it streams: the
// streaming renderer against rendering the whole text each time, into a live
// React root. Not part of `npm test`:
// npx vitest run --config bench/vitest.config.ts bench/markdown.bench.test.ts
import { it } from 'vitest';
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { Markdown, StreamingMarkdown } from '../src/tarnel/markdown';

const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

function answer(size: number): string {
  const parts: string[] = [];
  for (let i = 0; parts.join('').length < size; i++) {
    if (i % 5 === 0) parts.push(`## Schritt ${i}\n\n`);
    else if (i % 5 === 1) parts.push(`- Punkt ${i} mit **fett**\n- noch einer mit \`code\`\n- und [ein Link](https://example.com/${i})\n\n`);
    else if (i % 5 === 2) parts.push('```ts\n' + `const x${i} = ${i};\nfunction f${i}() { return x${i} * 2; }\n` + '```\n\n');
    else parts.push(`Ein Absatz ${i} über mehrere Wörter, damit der Text nach einer echten Antwort aussieht, mit *Betonung*.\n\n`);
  }
  return parts.join('').slice(0, size);
}

it('a 100,000-character answer streamed in 128-character deltas', () => {
  const text = answer(100_000);
  for (const [name, Component] of [['whole text each time', Markdown], ['streaming', StreamingMarkdown]] as const) {
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    const times: number[] = [];
    for (let n = 128; n <= text.length; n += 128) {
      const t0 = performance.now();
      act(() => root.render(createElement(Component, { text: text.slice(0, n) })));
      times.push(performance.now() - t0);
    }
    const last = times.slice(-50);
    console.log(`${name}: per delta p50 ${pct(times, 0.5).toFixed(2)} ms, p95 ${pct(times, 0.95).toFixed(2)} ms; the last 50 deltas p50 ${pct(last, 0.5).toFixed(2)} ms; all ${times.length} deltas ${times.reduce((a, b) => a + b, 0).toFixed(0)} ms`);
    act(() => root.unmount());
    host.remove();
  }
});
