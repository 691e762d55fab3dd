// Assembles the note editor's extensions.
import { Compartment, EditorState, Text, type Extension } from '@codemirror/state';
import { EditorView, drawSelection, dropCursor, keymap, lineNumbers as lineNumbersExt } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { bracketMatching, foldKeymap, indentOnInput, indentUnit } from '@codemirror/language';
import { noteHighlighting } from '../highlight';
import { autocompletion, closeBrackets, completionKeymap } from '@codemirror/autocomplete';
import { markdown, markdownLanguage } from '@codemirror/lang-markdown';
import { languages } from '@codemirror/language-data';
import { markdownKeymap, slashSource } from './commands';
import { commentSyntax, frontMatterSyntax, highlightSyntax } from './dialect';
import { frontMatterEnd, frontMatterLines } from './frontMatter';
import { carryFrontMatter } from './properties';
import { blockRanges } from './blocks';
import { parseAhead, sideParseMeets, withBlockReuse } from './blockReuse';
import { foldChevrons, indentGuides } from './folding';
import { livePreview, tagSource, wikilinkSource, type NoteTitleEntry, type TagEntry } from './livePreview';
import { headerExtension, type HeaderOptions } from './header';
import { fenceCopyButtons, richContent } from './richBlocks';
import { clipboardHandlers } from './clipboard';

export interface EditorOptions {
  doc: string;
  collab: boolean;
  path?: string;
  /** The inline title and property panel. */
  header?: HeaderOptions;
  getTitles?: () => NoteTitleEntry[];
  getTags?: () => TagEntry[];
  /** Line numbers, fixed or in a compartment the caller reconfigures. */
  lineNumbers?: boolean | { on: boolean; compartment: Compartment };
  onNavigate?: (target: string) => void;
  /** Maps a URL written in the note to one the web view can load (embeds use it). */
  resolveAsset?: (url: string) => string;
  /** Stores bytes with an extension as an attachment; answers its vault-rooted path. */
  saveAttachment?: (bytes: Uint8Array, ext: string) => Promise<string>;
  /** The note's path and a reader of attachment bytes, for copying rich HTML. */
  copyAttachments?: { notePath: string; read: (path: string) => Promise<Uint8Array> };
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
    const found = languages.find((l) => l.name.toLowerCase() === lang || l.alias.includes(lang)) ?? null;
    if (found) sideParseMeets(found);
    return found;
  }
  return null;
}

export const isMarkdownPath = (path?: string) => !path || /\.(md|markdown|mdx)$/i.test(path);

// Two Markdown languages, with and without the front-matter block; a note holds the one
// that fits its text. Switching languages parses the note afresh, so no piece of the old
// tree (read with the other meaning of the top lines) is reused.
let mdLanguages: { plain: Extension; withFrontMatter: Extension } | null = null;
function markdownLanguages() {
  const dialect = [highlightSyntax, ...commentSyntax];
  mdLanguages ??= {
    plain: withBlockReuse(markdown({ base: markdownLanguage, codeLanguages: fenceLanguage, extensions: dialect })),
    withFrontMatter: withBlockReuse(markdown({ base: markdownLanguage, codeLanguages: fenceLanguage, extensions: [frontMatterSyntax, ...dialect] })),
  };
  return mdLanguages;
}
const markdownFor = (doc: Text) => (frontMatterEnd(doc) > 0 ? markdownLanguages().withFrontMatter : markdownLanguages().plain);

const languageSlot = new Compartment();
const noteLanguage = (doc: Text): Extension => [
  languageSlot.of(markdownFor(doc)),
  EditorState.transactionExtender.of((tr) => {
    if (!tr.docChanged) return null;
    carryFrontMatter(tr);
    const want = markdownFor(tr.newDoc);
    return languageSlot.get(tr.startState) === want ? null : { effects: languageSlot.reconfigure(want) };
  }),
];


const theme = EditorView.theme({
  '&.cm-focused': { outline: 'none' },
  '&': { height: '100%', fontSize: 'var(--editor-font-size, var(--fs-lg, 16px))', color: 'var(--text-primary)' },
  '.cm-scroller': { fontFamily: 'var(--font-body)', lineHeight: 'var(--lh-body, 1.65)', overflowX: 'hidden' },
  '.cm-content': { paddingTop: 'var(--sp-8)', paddingBottom: '40vh' },
  '.cm-line': { padding: '0 var(--editor-pad-x, 0px)' },
  '.cm-cursor': { borderLeft: '2px solid var(--accent)' },
  // the line-number gutter takes the page's colours, so it does not glare in the dark theme
  '.cm-gutters': { background: 'transparent', color: 'var(--text-tertiary, var(--text-secondary))', borderRight: '1px solid var(--border, #ddd)' },
  // The Markdown parser reads "[[x]]" as a bracketed link too; the wikilink look wins.
  '.cm-wikilink, .cm-wikilink *': { color: 'var(--accent)', cursor: 'pointer', textDecoration: 'none' },
  '.cm-wikilink-unresolved, .cm-wikilink-unresolved *': { color: 'var(--text-tertiary, var(--text-secondary))', cursor: 'text' },
  '.cm-hashtag': { color: 'var(--accent)' },
  '.cm-md-link': { color: 'var(--link)' },
  '.cm-highlight': { background: 'var(--highlight-bg, rgba(255, 200, 0, 0.3))' },
  '.cm-md-comment, .cm-md-comment *': { color: 'var(--text-faint, var(--text-secondary))' },
  '.cm-foldChevron': {
    display: 'inline-block', width: '1.2em', marginLeft: '-1.2em', textAlign: 'center', color: 'var(--text-tertiary, var(--text-secondary))',
    cursor: 'pointer', opacity: '0', transition: 'opacity 120ms', userSelect: 'none', fontFamily: 'var(--font-body)',
  },
  '.cm-line:hover .cm-foldChevron, .cm-foldChevron[data-folded="true"]': { opacity: '1' },
  '.cm-foldChevron:hover': { color: 'var(--text-primary)' },
  '.cm-foldPlaceholder': {
    margin: '0 4px', padding: '0 6px', borderRadius: '4px', background: 'var(--bg-subtle)', color: 'var(--text-tertiary, var(--text-secondary))', cursor: 'pointer',
  },
  '.cm-indent-guides': {
    backgroundImage: 'repeating-linear-gradient(to right, var(--border, #ddd) 0 1px, transparent 1px var(--indent-guide-step, 1em))',
    backgroundSize: 'calc(var(--indent-depth) * var(--indent-guide-step, 1em)) 100%',
    backgroundRepeat: 'no-repeat', backgroundPosition: 'var(--editor-pad-x, 0) 0', backgroundOrigin: 'border-box',
  },
  '.cm-indent-probe': { position: 'absolute', visibility: 'hidden', whiteSpace: 'pre', pointerEvents: 'none' },
  '.cm-blockquote': { borderLeft: '3px solid var(--border, #ccc)' },
  '.cm-frontmatter': { fontFamily: 'var(--font-mono, monospace)', fontSize: '0.9em', color: 'var(--text-tertiary, var(--text-secondary))' },
  '.cm-codeblock': { fontFamily: 'var(--font-mono, monospace)', background: 'var(--bg-subtle, rgba(0,0,0,.04))' },
});

export function createEditorState(o: EditorOptions): EditorState {
  const doc = Text.of(o.doc.split(/\r\n?|\n/));
  const titles = o.getTitles ?? (() => []);
  const sources = [slashSource, wikilinkSource(titles)];
  if (o.getTags) sources.push(tagSource(o.getTags));
  const md = isMarkdownPath(o.header?.path ?? o.path);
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
    md ? noteLanguage(doc) : [],
    md ? frontMatterLines : [],
    o.header ? headerExtension(o.header) : [],
    md ? blockRanges : [],
    md ? parseAhead : [],
    md ? richContent({ resolveAsset: o.resolveAsset, onNavigate: o.onNavigate }) : [],
    md ? livePreview({ getTitles: titles, onNavigate: o.onNavigate }) : [],
    md ? fenceCopyButtons : [],
    clipboardHandlers({ saveAttachment: o.saveAttachment, copyAttachments: o.copyAttachments }),
    foldChevrons(),
    indentGuides(),
    noteHighlighting(),
    theme,
    typeof o.lineNumbers === 'object'
      ? o.lineNumbers.compartment.of(o.lineNumbers.on ? lineNumbersExt() : [])
      : o.lineNumbers
        ? lineNumbersExt()
        : [],
    o.onChange && !o.collab ? EditorView.updateListener.of((u) => u.docChanged && o.onChange!(u.state.doc.toString())) : [],
    ...(o.extraExtensions ?? []),
  ];
  return EditorState.create({ doc, extensions: ext });
}

/** A view-only editor for old versions and comparisons: no editing, no collaboration. */
export function readOnlyViewerExtensions(o: { doc: Text; path?: string; lineNumbers?: boolean }): Extension[] {
  const md = isMarkdownPath(o.path);
  return [
    EditorState.readOnly.of(true),
    EditorView.editable.of(false),
    drawSelection(),
    EditorView.lineWrapping,
    md ? markdownFor(o.doc) : [],
    md ? frontMatterLines : [],
    noteHighlighting(),
    theme,
    o.lineNumbers ? lineNumbersExt() : [],
  ];
}
export const viewerDoc = (text: string) => Text.of(text.split(/\r\n?|\n/));
