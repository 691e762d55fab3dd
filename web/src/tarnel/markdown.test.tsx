import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { Markdown, safeLink, CUT_NOTE } from './markdown';

const html = (text: string) => renderToStaticMarkup(<Markdown text={text} />);
const count = (s: string, tag: string) => s.split(`<${tag}`).length - 1;

describe('Markdown', () => {
  it('cuts 9,000 list items to 8,000 elements with the note', () => {
    const out = html(Array.from({ length: 9000 }, (_, i) => `- item ${i}`).join('\n'));
    expect(count(out, 'li')).toBeLessThan(8000);
    expect(count(out, 'li') + count(out, 'ul')).toBeLessThanOrEqual(8000);
    expect(out).toContain(CUT_NOTE);
    expect(html('- a\n- b')).not.toContain(CUT_NOTE);
  });

  it.each([
    ['javascript:alert(1)', false],
    ['https://user:pw@example.com/', false],
    ['https://example.com/a', true],
    ['ftp://example.com/', false],
    [' https://example.com', false],
    [`https://example.com/${'a'.repeat(2100)}`, false],
  ])('link %s is active: %s', (href, ok) => {
    expect(!!safeLink(href)).toBe(ok);
  });

  it('shows raw HTML and credentialed links as text', () => {
    const out = html('<script>alert(1)</script>\n\n[x](javascript:alert(1)) [y](https://u:p@h.example/)');
    expect(out).not.toContain('<script');
    expect(out).toContain('&lt;script&gt;');
    expect(count(out, 'a')).toBe(0);
    expect(count(html('[ok](https://example.com)'), 'a')).toBe(1);
  });

  it('cuts nesting deeper than 24 levels', () => {
    const out = html('>'.repeat(40) + ' tief');
    expect(count(out, 'blockquote')).toBeLessThanOrEqual(24);
    expect(out).toContain(CUT_NOTE);
  });

  it('renders task items, ordered starts and code language', () => {
    const out = html('3. drei\n4. vier\n\n- [x] fertig\n\n```ts<b>\nlet a\n```');
    expect(out).toContain('<ol start="3">');
    expect(out).toContain('aria-label="Aufgabe"');
    expect(out).toContain('data-lang="tsb"');
  });
});
