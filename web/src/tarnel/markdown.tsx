// Assistant Markdown as React elements: parsed by marked's lexer, never turned
// into an HTML string. Size, element count and depth are bounded.
import { Fragment, useMemo, useRef, type ReactNode } from 'react';
import { Lexer, type Token, type Tokens } from 'marked';
import { openUrl } from '../ipc';

export const MAX_CHARS = 100_000;
export const MAX_ELEMENTS = 8_000;
export const MAX_DEPTH = 24;
export const CUT_NOTE = 'Die Darstellung wurde gekürzt.';

/** Only plain http(s) addresses with a host and no credentials become links. */
export function safeLink(href: string | undefined | null): string | null {
  if (!href || href.length > 2048 || href !== href.trim()) return null;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(href)) return null;
  try {
    const u = new URL(href);
    if ((u.protocol !== 'http:' && u.protocol !== 'https:') || !u.hostname || u.username || u.password) return null;
    return href;
  } catch {
    return null;
  }
}

const langOf = (info: string | undefined) => (info ?? '').slice(0, 40).split('').filter((c) => /[A-Za-z0-9_+#.-]/.test(c)).join('');

class Budget {
  count = 0;
  cut = false;
  take(depth: number): boolean {
    if (depth > MAX_DEPTH || this.count >= MAX_ELEMENTS) {
      this.cut = true;
      return false;
    }
    this.count++;
    return true;
  }
}

function inline(tokens: Token[] | undefined, b: Budget, depth: number): ReactNode[] {
  const out: ReactNode[] = [];
  (tokens ?? []).forEach((t, i) => {
    const node = inlineOne(t, b, depth, i);
    if (node !== null) out.push(node);
  });
  return out;
}

function inlineOne(t: Token, b: Budget, depth: number, key: number): ReactNode {
  switch (t.type) {
    case 'text': {
      const tt = t as Tokens.Text;
      return tt.tokens ? <Fragment key={key}>{inline(tt.tokens, b, depth)}</Fragment> : tt.text;
    }
    case 'escape': return (t as Tokens.Escape).text;
    case 'checkbox': return null; // drawn by its list item
    case 'html': return (t as Tokens.HTML).text;
    case 'image': return (t as Tokens.Image).text;
    case 'br': return b.take(depth) ? <br key={key} /> : null;
    case 'codespan': return b.take(depth) ? <code key={key}>{(t as Tokens.Codespan).text}</code> : null;
    case 'strong': case 'em': case 'del': {
      if (!b.take(depth)) return null;
      const Tag = t.type === 'strong' ? 'strong' : t.type === 'em' ? 'em' : 'del';
      return <Tag key={key}>{inline((t as Tokens.Strong).tokens, b, depth + 1)}</Tag>;
    }
    case 'link': {
      const l = t as Tokens.Link;
      const href = safeLink(l.href);
      const kids = inline(l.tokens, b, depth + 1);
      if (!href) return <Fragment key={key}>{kids}</Fragment>;
      if (!b.take(depth)) return null;
      return (
        <a key={key} href={href} rel="noreferrer noopener" onClick={(e) => { e.preventDefault(); void openUrl(href); }}>{kids}</a>
      );
    }
    default:
      return 'raw' in t ? String(t.raw) : null;
  }
}

function blocks(tokens: Token[], b: Budget, depth: number): ReactNode[] {
  const out: ReactNode[] = [];
  for (let i = 0; i < tokens.length; i++) {
    const node = block(tokens[i], b, depth, i);
    if (node !== null) out.push(node);
    if (b.count >= MAX_ELEMENTS && i < tokens.length - 1) {
      b.cut = true;
      break;
    }
  }
  return out;
}

function block(t: Token, b: Budget, depth: number, key: number): ReactNode {
  if (t.type === 'space' || t.type === 'def' || t.type === 'checkbox') return null;
  if (t.type === 'text') {
    const tt = t as Tokens.Text;
    return <Fragment key={key}>{tt.tokens ? inline(tt.tokens, b, depth) : tt.text}</Fragment>;
  }
  if (t.type === 'html') return b.take(depth) ? <p key={key}>{(t as Tokens.HTML).text}</p> : null;
  if (!b.take(depth)) return null;
  switch (t.type) {
    case 'heading': {
      const h = t as Tokens.Heading;
      const Tag = `h${Math.min(6, Math.max(1, h.depth))}` as 'h1';
      return <Tag key={key}>{inline(h.tokens, b, depth + 1)}</Tag>;
    }
    case 'paragraph': return <p key={key}>{inline((t as Tokens.Paragraph).tokens, b, depth + 1)}</p>;
    case 'blockquote': return <blockquote key={key}>{blocks((t as Tokens.Blockquote).tokens, b, depth + 1)}</blockquote>;
    case 'code': {
      const c = t as Tokens.Code;
      const lang = langOf(c.lang);
      return <pre key={key} data-lang={lang || undefined}>{lang && <span className="code-lang">{lang}</span>}<code>{c.text}</code></pre>;
    }
    case 'hr': return <hr key={key} />;
    case 'list': {
      const l = t as Tokens.List;
      const items: ReactNode[] = [];
      for (const [i, it] of l.items.entries()) {
        if (!b.take(depth + 1)) break;
        items.push(
          <li key={i} className={it.task ? 'task' : undefined}>
            {it.task && <input type="checkbox" disabled checked={!!it.checked} aria-label="Aufgabe" />}
            {blocks(it.tokens, b, depth + 2)}
          </li>,
        );
      }
      return l.ordered
        ? <ol key={key} start={typeof l.start === 'number' ? l.start : undefined}>{items}</ol>
        : <ul key={key}>{items}</ul>;
    }
    case 'table': {
      const tb = t as Tokens.Table;
      const align = (i: number) => tb.align[i] ?? undefined;
      return (
        <div key={key} className="tarnel-md-table"><table>
          <thead><tr>{tb.header.map((c, i) => <th key={i} style={{ textAlign: align(i) }}>{inline(c.tokens, b, depth + 2)}</th>)}</tr></thead>
          <tbody>{tb.rows.map((r, ri) => (
            <tr key={ri}>{r.map((c, i) => <td key={i} style={{ textAlign: align(i) }}>{inline(c.tokens, b, depth + 2)}</td>)}</tr>
          ))}</tbody>
        </table></div>
      );
    }
    default:
      return <p key={key}>{'raw' in t ? String(t.raw) : ''}</p>;
  }
}

export function renderMarkdown(text: string): { nodes: ReactNode[]; cut: boolean } {
  const b = new Budget();
  if (text.length > MAX_CHARS) b.cut = true;
  let tokens: Token[];
  try {
    tokens = new Lexer({ gfm: true, breaks: false }).lex(text.slice(0, MAX_CHARS));
  } catch {
    return { nodes: [text], cut: b.cut };
  }
  return { nodes: blocks(tokens, b, 1), cut: b.cut };
}

/**
 * An answer while it streams in: the blocks a blank line has closed (and a
 * later block follows) are lexed and rendered once and kept; only the text
 * after them is lexed again as it grows. Lexing the whole answer on every
 * frame cost about a millisecond per thousand characters.
 */
export interface StreamState {
  text: string;          // what was rendered, line breaks normalised
  stable: number;        // characters of `text` in the kept blocks
  chunks: ReactNode[];   // the kept blocks, one fragment per step
  count: number;         // the element budget the kept blocks used
  tail: ReactNode[];
  full: boolean;         // rendered whole, nothing kept
  cut: boolean;
}

// A reference definition anywhere changes links before it, so such a text is
// rendered whole.
const REFERENCE = /^ {0,3}\[[^\]\n]+\]:/m;

export function advanceStream(prev: StreamState | null, raw: string): StreamState {
  const text = raw.replace(/\r\n|\r/g, '\n');
  // past the lexed length nothing more is shown
  if (prev && !prev.full && prev.text.length > MAX_CHARS && text.startsWith(prev.text.slice(0, MAX_CHARS))) return { ...prev, text };
  const whole = (): StreamState => {
    const r = renderMarkdown(text);
    return { text, stable: 0, chunks: [], count: 0, tail: r.nodes, full: true, cut: r.cut };
  };
  if (REFERENCE.test(text)) return whole();
  const keepOn = prev && !prev.full && text.startsWith(prev.text.slice(0, prev.stable));
  let stable = keepOn ? prev.stable : 0;
  let chunks = keepOn ? prev.chunks : [];
  const b = new Budget();
  b.count = keepOn ? prev.count : 0;
  const rest = text.slice(stable, MAX_CHARS);
  let tokens: Token[];
  try {
    tokens = new Lexer({ gfm: true, breaks: false }).lex(rest);
  } catch {
    return whole();
  }
  // the last blank line with a block after it closes everything before it
  let keep = tokens.length - 2;
  while (keep >= 0 && tokens[keep].type !== 'space') keep--;
  if (keep >= 0) {
    const kept = tokens.slice(0, keep + 1);
    const raws = kept.map((t) => t.raw).join('');
    if (rest.startsWith(raws)) {
      const nodes = blocks(kept, b, 1);
      // the element budget ran out: from here on the answer is rendered whole
      if (b.cut) return whole();
      chunks = [...chunks, <Fragment key={chunks.length}>{nodes}</Fragment>];
      stable += raws.length;
      tokens = tokens.slice(keep + 1);
    }
  }
  const count = b.count;
  const tail = blocks(tokens, b, 1);
  return { text, stable, chunks, count, tail, full: false, cut: text.length > MAX_CHARS || b.cut };
}

/** `Markdown` for a text that grows at its end between renders. */
export function StreamingMarkdown({ text }: { text: string }) {
  const state = useRef<StreamState | null>(null);
  const { chunks, tail, cut } = useMemo(() => (state.current = advanceStream(state.current, text)), [text]);
  return <Rendered cut={cut}>{chunks}<Fragment key="tail">{tail}</Fragment></Rendered>;
}

export function Markdown({ text }: { text: string }) {
  const { nodes, cut } = renderMarkdown(text);
  return <Rendered cut={cut}>{nodes}</Rendered>;
}

function Rendered({ cut, children }: { cut: boolean; children: ReactNode }) {
  return (
    <div className="tarnel-md">
      {children}
      {cut && <p className="tarnel-md-cut">{CUT_NOTE}</p>}
    </div>
  );
}
