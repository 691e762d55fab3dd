// The app's one highlight style: the note look plus code token colours,
// the latter through variables so the dark theme can lift them.
import { HighlightStyle } from '@codemirror/language';
import { tags as t } from '@lezer/highlight';

export const noteHighlight = HighlightStyle.define([
  { tag: t.heading1, fontFamily: 'var(--font-display)', fontSize: '1.75em', fontWeight: '700' },
  { tag: t.heading2, fontFamily: 'var(--font-display)', fontSize: '1.35em', fontWeight: '700' },
  { tag: t.heading3, fontFamily: 'var(--font-display)', fontSize: '1.12em', fontWeight: '650' },
  { tag: [t.heading4, t.heading5, t.heading6], fontFamily: 'var(--font-display)', fontWeight: '650' },
  { tag: t.strong, fontWeight: '700' },
  { tag: t.emphasis, fontStyle: 'italic' },
  { tag: t.strikethrough, textDecoration: 'line-through' },
  { tag: t.monospace, fontFamily: 'var(--font-mono)', fontSize: '0.9em', background: 'var(--bg-subtle)' },
  { tag: [t.link, t.url], color: 'var(--link)', textDecoration: 'underline' },
  { tag: [t.comment, t.meta, t.processingInstruction], color: 'var(--text-faint, var(--text-secondary))' },
]);

export const codeHighlight = HighlightStyle.define([
  { tag: [t.keyword, t.modifier, t.operatorKeyword, t.controlKeyword], color: 'var(--code-keyword)' },
  { tag: [t.string, t.special(t.string), t.regexp], color: 'var(--code-string)' },
  { tag: [t.number, t.bool, t.null, t.atom], color: 'var(--code-number)' },
  { tag: [t.comment, t.meta], color: 'var(--code-comment)', fontStyle: 'italic' },
  { tag: [t.definition(t.variableName), t.function(t.variableName), t.function(t.propertyName)], color: 'var(--code-def)' },
  { tag: [t.typeName, t.className, t.namespace], color: 'var(--code-type)' },
  { tag: [t.propertyName, t.attributeName], color: 'var(--code-property)' },
  { tag: t.tagName, color: 'var(--code-tag)', fontWeight: '600' },
  { tag: t.invalid, color: 'var(--danger)' },
]);
