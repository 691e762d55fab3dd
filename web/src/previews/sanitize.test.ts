import { describe, expect, it } from 'vitest';
import { sanitizeSvg, sanitizeToFragment } from './sanitize';
import cases from './xssCases.json';

const html = (frag: DocumentFragment) => {
  const d = document.createElement('div');
  d.append(frag);
  return d.innerHTML;
};

describe('sanitiser refuses what could run code or move the page', () => {
  it.each(cases as [string, string, string][])('%s', (_name, input, forbidden) => {
    const out = html(sanitizeToFragment(input, (src) => src));
    expect(out).not.toMatch(new RegExp(forbidden, 'i'));
  });

  it('keeps the text of links and converts only openable targets', () => {
    const out = html(sanitizeToFragment('<a href="https://ok.example/" target="_top">ok</a><a href="/local">here</a>'));
    expect(out).toBe('<a data-href="https://ok.example/" class="cm-md-link">ok</a><a>here</a>');
  });

  it('diagrams keep their style sheet and shapes but lose scripts, handlers and link targets', () => {
    const out = sanitizeSvg(
      '<svg xmlns="http://www.w3.org/2000/svg" id="d"><style>.a{fill:red}</style><script>1</script>' +
        '<g onclick="1"><rect class="a" width="5" height="5"/></g><a xlink:href="https://evil.example/"><text>t</text></a></svg>',
    );
    expect(out).toMatch(/<style>\.a\{fill:red\}<\/style>/);
    expect(out).toMatch(/<rect class="a"/);
    expect(out).not.toMatch(/script|onclick|(?<!data-)href=/);
  });
});
