// Assembles the note editor's extensions.
import { EditorState, type Extension } from '@codemirror/state';
import { EditorView, drawSelection, dropCursor, keymap, lineNumbers as lineNumbersExt } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { bracketMatching, codeFolding, foldGutter, foldKeymap, indentOnInput, indentUnit, syntaxHighlighting, defaultHighlightStyle } from '@codemirror/language';
import { autocompletion, closeBrackets, completionKeymap } from '@codemirror/autocomplete';
import { markdown, markdownLanguage } from '@codemirror/lang-markdown';
import { languages } from '@codemirror/language-data';
import { markdownKeymap, slashSource } from './commands';
import { highlightSyntax } from './dialect';
import { livePreview, tagSource, wikilinkSource, type NoteTitleEntry, type TagEntry } from './livePreview';

export interface EditorOptions {
  doc: string;
  collab: boolean;
  path?: string;
  getTitles?: () => NoteTitleEntry[];
  getTags?: () => TagEntry[];
  lineNumbers?: boolean;
  onNavigate?: (target: string) => void;
  extraExtensions?: Extension[];
  onChange?: (text: string) => void;
}

// The fenced-code languages and the names they also answer to.
const FENCE_ALIASES: Record<string, string[]> = {
  javascript: ['js', 'mjs', 'cjs', 'node', 'jsx'],
  typescript: ['ts', 'tsx'],
  python: ['py'],
  rust: ['rs'],
  json: ['jsonc'],
  yaml: ['yml'],
  sql: ['postgres', 'postgresql', 'mysql', 'sqlite'],
  css: [],
  html: ['htm'],
  markdown: ['md'],
  go: ['golang'],
  java: [],
  'c++': ['cpp', 'c', 'h', 'hpp'],
  shell: ['bash', 'sh', 'zsh', 'console', 'shellsession'],
};
function fenceLanguage(info: string) {
  const name = info.trim().toLowerCase();
  for (const [lang, aliases] of Object.entries(FENCE_ALIASES)) {
    if (name !== lang && !aliases.includes(name)) continue;
    return languages.find((l) => l.name.toLowerCase() === lang || l.alias.includes(lang)) ?? null;
  }
  return null;
}

export const isMarkdownPath = (path?: string) => !path || /\.(md|markdown|mdx)$/i.test(path);

const theme = EditorView.theme({
  '&': { height: '100%', fontSize: 'var(--editor-font-size, var(--fs-lg))', color: 'var(--text-primary)' },
  '.cm-scroller': { fontFamily: 'var(--font-body)', lineHeight: 'var(--lh-body)', overflowX: 'hidden' },
  '.cm-content': { paddingTop: 'var(--sp-8)', paddingBottom: '40vh' },
  '.cm-line': { padding: '0 var(--editor-pad-x)' },
  '.cm-cursor': { borderLeft: '2px solid var(--accent)' },
  '.cm-wikilink': { color: 'var(--accent)', cursor: 'pointer' },
  '.cm-wikilink-unresolved': { color: 'var(--text-tertiary)', cursor: 'text' },
  '.cm-hashtag': { color: 'var(--accent)' },
  '.cm-md-link': { color: 'var(--link)' },
  '.cm-highlight': { background: 'var(--highlight-bg)' },
  '.cm-md-comment': { color: 'var(--text-tertiary)' },
  '.cm-blockquote': { borderLeft: '3px solid var(--border, #ccc)' },
  '.cm-codeblock': { fontFamily: 'var(--font-mono, monospace)', background: 'var(--bg-subtle, rgba(0,0,0,.04))' },
});

export function createEditorState(o: EditorOptions): EditorState {
  const titles = o.getTitles ?? (() => []);
  const sources = [slashSource, wikilinkSource(titles)];
  if (o.getTags) sources.push(tagSource(o.getTags));
  const md = isMarkdownPath(o.path);
  const ext: Extension[] = [
    o.collab ? [] : history(),
    drawSelection(),
    dropCursor(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    indentUnit.of('  '),
    EditorView.lineWrapping,
    closeBrackets(),
    bracketMatching(),
    markdownKeymap(),
    keymap.of([...foldKeymap, ...defaultKeymap, ...(o.collab ? [] : historyKeymap), ...completionKeymap, indentWithTab]),
    autocompletion({ override: sources }),
    md ? markdown({ base: markdownLanguage, codeLanguages: fenceLanguage, extensions: [highlightSyntax] }) : [],
    md ? livePreview({ getTitles: titles, onNavigate: o.onNavigate }) : [],
    codeFolding({
      placeholderDOM: (_view, onclick) => {
        const el = document.createElement('span');
        el.className = 'cm-foldPlaceholder';
        el.textContent = '…';
        el.title = 'Click to unfold';
        el.setAttribute('aria-label', 'Folded — click to unfold');
        el.onclick = onclick;
        return el;
      },
    }),
    foldGutter({ markerDOM: (open) => chevron(open) }),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
    theme,
    o.lineNumbers ? lineNumbersExt() : [],
    o.onChange && !o.collab ? EditorView.updateListener.of((u) => u.docChanged && o.onChange!(u.state.doc.toString())) : [],
    ...(o.extraExtensions ?? []),
  ];
  return EditorState.create({ doc: o.doc, extensions: ext });
}

function chevron(open: boolean) {
  const el = document.createElement('span');
  el.className = 'cm-foldChevron';
  el.dataset.folded = String(!open);
  el.textContent = open ? '⌄' : '›';
  return el;
}
