// Search snippets: the back end escapes the note's text and wraps matches in
// <mark>. Keep only text and <mark>; entities are decoded once, never re-escaped.
export type SnippetPart = { text: string; mark: boolean };

export function parseSnippet(html: string): SnippetPart[] {
  const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
  const parts: SnippetPart[] = [];
  const push = (text: string, mark: boolean) => {
    if (!text) return;
    const last = parts[parts.length - 1];
    if (last && last.mark === mark) last.text += text;
    else parts.push({ text, mark });
  };
  const walk = (node: Node, mark: boolean) => {
    node.childNodes.forEach((c) => {
      if (c.nodeType === Node.TEXT_NODE) push(c.textContent ?? '', mark);
      else if (c.nodeType === Node.ELEMENT_NODE) {
        const tag = (c as Element).tagName.toLowerCase();
        if (tag === 'script' || tag === 'style') return;
        walk(c, mark || tag === 'mark');
      }
    });
  };
  walk(doc.body, false);
  return parts;
}
