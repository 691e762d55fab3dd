// The dialog that makes a dashboard file from a template or a link, and the
// "Home & dashboards" section that picks one as Home.
import './dashboards.css';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import * as cmd from '../ipc';
import { useAppStore } from '../store';
import { useTreeStore } from '../tree';
import type { AgentStatus, TreeNode } from '../ipc';
import { showNotice } from '../sync';
import { buildDashboardAgentPrompt, buildViewUrl, checkNotePath, linkFileContent, viewBase } from './paths';
import { DASHBOARD_TEMPLATES, detectTemplateId, templateById, uniqueName, type DashboardTemplate } from './templates';
import { detectAgentsOnce, launchDashboardAgent } from './AgentLaunch';
import { agentName } from './agentSession';
import { NEW_DASHBOARD_EVENT, type NewDashboardRequest } from './newDashboardEvent';

const SUPPRESSED = new Set(['n', 'w', 'h', 'r', 'g', 'f', 'k', 'p', 's']);
// eslint-disable-next-line no-control-regex
const BAD_NAME = /[\\/:*?"<>|\u0000-\u001f\u007f]/;
const VAULT_ROOT = '';

type Step = 'gallery' | 'setup' | 'done';

function collectFolders(nodes: TreeNode[], out: Set<string>) {
  for (const n of nodes) {
    if (n.isDir || n.kind === 'dir' || n.kind === 'folder') {
      out.add(n.path);
      if (n.children) collectFolders(n.children, out);
    }
  }
}

function treePaths(nodes: TreeNode[], out: string[]) {
  for (const n of nodes) {
    out.push(n.path);
    if (n.children) treePaths(n.children, out);
  }
}

export function dashboardsFolder(tree: TreeNode[]): string {
  const top = tree.find((n) => (n.isDir || n.kind === 'dir' || n.kind === 'folder') && !n.path.includes('/') && n.name.toLowerCase() === 'dashboards');
  return top ? top.path : 'Dashboards';
}

export function fileNameFor(name: string, kind: 'html' | 'link'): string {
  const trimmed = name.trim();
  if (!trimmed || BAD_NAME.test(trimmed) || trimmed.startsWith('.')) throw new Error('Choose a valid file name.');
  return trimmed.replace(/\.(html|htm|url|webloc)$/i, '') + (kind === 'link' ? '.url' : '.html');
}

/** Which template each HTML file of the vault was made from, the Home's file last so that it wins. */
async function scanTemplateFiles(epoch: number, homePath: string | null): Promise<Map<string, string>> {
  const titles = Object.values(useAppStore.getState().titles).filter((t) => /\.html?$/i.test(t.path));
  titles.sort((a, b) => Number(a.path === homePath) - Number(b.path === homePath));
  const map = new Map<string, string>();
  for (const t of titles) {
    const text = await cmd.readNote(t.path, epoch).catch(() => null);
    const id = text ? detectTemplateId(text) : null;
    if (id) map.set(id, t.path);
  }
  return map;
}

export default function NewDashboardBody({ req, run, runRef, busyRef, onClose }: {
  req: NewDashboardRequest; run: number; runRef: React.MutableRefObject<number>; busyRef: React.MutableRefObject<boolean>; onClose(): void;
}) {
  const vault = useAppStore((s) => s.vault)!;
  const epoch = vault.epoch;
  const tree = useAppStore((s) => s.tree);
  const titles = useAppStore((s) => s.titles);
  const rootFrozen = useAppStore((s) => s.rootFrozen);

  const kind: 'html' | 'link' = req.kind === 'link' ? 'link' : 'html';
  const [step, setStep] = useState<Step>(req.templateId || kind === 'link' ? 'setup' : 'gallery');
  const [template, setTemplate] = useState<DashboardTemplate>(() => templateById(req.templateId ?? '') ?? DASHBOARD_TEMPLATES[0]);
  const dashFolder = dashboardsFolder(tree);
  const [folder, setFolder] = useState(dashFolder);
  const [name, setName] = useState('');
  const [nameEdited, setNameEdited] = useState(false);
  const [url, setUrl] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [created, setCreated] = useState<string | null>(null);
  const [homeFailed, setHomeFailed] = useState(false);
  const [copied, setCopied] = useState(false);
  const [agents, setAgents] = useState<AgentStatus[]>([]);
  const dialogRef = useRef<HTMLDivElement | null>(null);

  const current = useCallback(() => runRef.current === run && useAppStore.getState().vault?.epoch === epoch, [run, runRef, epoch]);

  useEffect(() => {
    detectAgentsOnce().then((list) => current() && setAgents(list.filter((a) => a.runnable)), () => {});
  }, [current]);
  useEffect(() => {
    if (useAppStore.getState().vault?.epoch !== epoch) onClose();
  }, [vault, epoch, onClose]);

  const taken = useMemo(() => {
    const paths = Object.keys(titles);
    treePaths(tree, paths);
    return paths;
  }, [titles, tree]);
  const ext = kind === 'link' ? '.url' : '.html';
  const proposed = uniqueName(kind === 'link' ? 'Home' : template.name, folder, ext, taken);
  const shownName = nameEdited ? name : proposed;

  const folders = useMemo(() => {
    const set = new Set<string>([dashFolder]);
    collectFolders(tree, set);
    for (const p of Object.keys(titles)) {
      const parts = p.split('/');
      for (let i = 1; i < parts.length; i++) set.add(parts.slice(0, i).join('/'));
    }
    return [VAULT_ROOT, ...[...set].filter(Boolean).sort((a, b) => a.toLowerCase().localeCompare(b.toLowerCase()))];
  }, [tree, titles, dashFolder]);

  const setHomeTo = async (path: string) => {
    await useAppStore.getState().setHome(path, 'personal');
  };

  const create = async () => {
    setError(null);
    let fileName: string;
    try {
      fileName = fileNameFor(shownName, kind);
    } catch (err) {
      setError((err as Error).message);
      return;
    }
    const path = folder ? `${folder}/${fileName}` : fileName;
    try {
      checkNotePath(path);
    } catch (err) {
      setError((err as Error).message);
      return;
    }
    if (taken.some((p) => p.toLowerCase() === path.toLowerCase())) {
      setError('A file with this name already exists in this folder. Choose another name.');
      return;
    }
    if (!folder && rootFrozen) {
      setError('This vault’s root is frozen. Choose a folder.');
      return;
    }
    let content: string;
    try {
      content = kind === 'link' ? linkFileContent(url) : await template.loadHtml();
    } catch (err) {
      setError((err as Error).message);
      return;
    }
    if (!current()) return;
    busyRef.current = true;
    setBusy(true);
    try {
      const topExists = tree.some((n) => n.path === folder);
      if (folder) {
        if (folder === dashFolder && rootFrozen && !topExists) {
          setError('This vault’s root is frozen. Choose an existing folder.');
          return;
        }
        await cmd.ensureFolder(folder, epoch);
        if (!current()) return;
      }
      const written = await cmd.writeNoteIfMissing(path, content, epoch);
      if (!current()) return;
      if (!written) {
        setError('A file with this name already exists in this folder. Choose another name.');
        return;
      }
      const st = useAppStore.getState();
      await st.refreshTree();
      await st.refreshTitles();
      if (!current()) return;
      setCreated(path);
      if (req.setAsHome) {
        try {
          await setHomeTo(path);
        } catch {
          if (!current()) return;
          setHomeFailed(true);
          setStep('done');
          return;
        }
        if (!current()) return;
        await useAppStore.getState().openNoteByPath(path);
        onClose();
        return;
      }
      await useAppStore.getState().openNoteByPath(path);
      if (!current()) return;
      if (kind === 'link') {
        onClose();
        return;
      }
      setStep('done');
    } catch (err) {
      if (current() && !cmd.isVaultMismatch(err)) setError(cmd.errorText(err));
    } finally {
      busyRef.current = false;
      if (current()) setBusy(false);
    }
  };


  const onKeyDown = (e: React.KeyboardEvent) => {
    e.stopPropagation();
    if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
      return;
    }
    if ((e.ctrlKey || e.metaKey) && SUPPRESSED.has(e.key.toLowerCase())) {
      e.preventDefault();
      return;
    }
    if (e.key === 'Tab') {
      const items = [...(dialogRef.current?.querySelectorAll<HTMLElement>('button:not(:disabled), input:not(:disabled), textarea:not(:disabled), a[href], [role="option"]') ?? [])]
        .filter((el) => el.offsetParent !== null || el === document.activeElement);
      if (!items.length) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 ? 0 : at + 1;
      e.preventDefault();
      items[next].focus();
    }
  };
  // Keys never reach the application while the dialog is open.
  useEffect(() => {
    const guard = (e: KeyboardEvent) => {
      if (dialogRef.current && !dialogRef.current.contains(e.target as Node)) {
        if (e.key === 'Escape') onClose();
        e.stopPropagation();
      }
    };
    window.addEventListener('keydown', guard, true);
    dialogRef.current?.querySelector<HTMLElement>('input, button')?.focus();
    return () => window.removeEventListener('keydown', guard, true);
  }, [onClose, step]);

  const title =
    step === 'done' ? 'Your dashboard is ready'
      : kind === 'link' ? 'Add dashboard from link'
        : req.manage && step === 'gallery' ? 'Home & dashboards'
          : step === 'setup' ? `Set up ${template.name}` : 'New dashboard';

  return (
    <div className="backdrop new-dashboard-backdrop">
      <div ref={dialogRef} className="modal new-dashboard-dialog" role="dialog" aria-modal="true" aria-label={title} onKeyDown={onKeyDown}>
        <div className="modal-head">
          <h2>{title}</h2>
          <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>×</button>
        </div>
        {step === 'gallery' && (
          <HomeDashboards epoch={epoch} manage={!!req.manage} selected={template.id} onClose={onClose} onSetup={(t) => {
            setTemplate(t);
            setStep('setup');
          }} />
        )}
        {step === 'setup' && (
          <form className="new-dashboard-setup" onSubmit={(e) => {
            e.preventDefault();
            void create();
          }}>
            {kind === 'link' && (
              <label className="field">Link
                <input type="url" maxLength={4096} placeholder="https://…" value={url} onChange={(e) => setUrl(e.target.value)} />
              </label>
            )}
            <label className="field">Name
              <input maxLength={150} value={shownName} onChange={(e) => {
                setNameEdited(true);
                setName(e.target.value);
              }} />
            </label>
            <FolderPicker folders={folders} value={folder} onChange={setFolder} />
            {error && <p className="prompt-error dashboard-error" role="alert">{error}</p>}
            <div className="prompt-actions">
              <button type="button" className="btn" onClick={onClose}>Cancel</button>
              <button type="submit" className="btn btn--primary" disabled={busy || !shownName.trim() || (kind === 'link' && !url.trim())}>
                {busy ? 'Adding…' : req.setAsHome ? 'Set as Home' : 'Add to vault'}
              </button>
            </div>
          </form>
        )}
        {step === 'done' && created && (
          <div className="new-dashboard-done">
            {homeFailed ? (
              <>
                <p>{created} was created. Finish setting it as your Home.</p>
                <button type="button" className="btn btn--primary" disabled={busy} onClick={() => {
                  setBusy(true);
                  setHomeTo(created).then(() => {
                    setHomeFailed(false);
                    onClose();
                  }, (err) => setError(cmd.errorText(err))).finally(() => setBusy(false));
                }}>{busy ? 'Setting Home…' : 'Retry setting Home'}</button>
              </>
            ) : (
              <>
                <p>{created} is an ordinary file in your vault.</p>
                <p className="modal-hint">{kind === 'html' ? 'Ask your agent to replace the examples using your notes.' : 'Share and pin it like any note. Some sites open in your browser.'}</p>
              </>
            )}
            {error && <p className="prompt-error" role="alert">{error}</p>}
            <div className="prompt-actions">
              {agents.map((a) => (
                <button key={a.agent} type="button" className="btn" onClick={() => {
                  onClose();
                  launchDashboardAgent({ agent: a.agent, path: created, expectedEpoch: epoch });
                }}>Update with {agentName(a.agent)}</button>
              ))}
              {kind === 'html' && !agents.length && (
                <button type="button" className="btn" onClick={() => {
                  void cmd.clipboardWrite(buildDashboardAgentPrompt(created, vault.path, template.prompt)).then(() => setCopied(true), (err) => setError(cmd.errorText(err)));
                }}>{copied ? 'Prompt copied' : 'Copy agent prompt'}</button>
              )}
              {!homeFailed && (
                <button type="button" className="btn" onClick={() => {
                  setHomeTo(created).then(onClose, (err) => setError(cmd.errorText(err)));
                }}>Set as my home</button>
              )}
              <button type="button" className="btn btn--primary" onClick={onClose}>Done</button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}

/**
 * The template gallery with its previews; with `manage`, the "Home & dashboards" section above it.
 * Using a template that already has a file makes that file the Home; otherwise `onSetup` makes one.
 */
export function HomeDashboards({ epoch, manage, selected, onClose, onSetup }: {
  epoch: number; manage: boolean; selected: string; onClose(): void; onSetup(t: DashboardTemplate): void;
}) {
  const titles = useAppStore((s) => s.titles);
  const homeId = useAppStore((s) => s.personalHomeDocId);
  const homePath = useMemo(() => (homeId ? Object.values(titles).find((t) => t.id === homeId)?.path ?? null : null), [homeId, titles]);
  const [files, setFiles] = useState<Map<string, string>>(new Map());
  const [preview, setPreview] = useState<DashboardTemplate | null>(null);
  useEffect(() => {
    let live = true;
    const scan = () => void scanTemplateFiles(epoch, homePath).then((m) => live && useAppStore.getState().vault?.epoch === epoch && setFiles(m));
    scan();
    let off: (() => void) | null = null;
    cmd.onFilesChanged((changes) => {
      if (changes.some((c) => /\.html?$/i.test(c.path))) scan();
    }).then((u) => (live ? (off = u) : u()), () => {});
    return () => {
      live = false;
      off?.();
    };
  }, [epoch, homePath]);
  const currentId = [...files].find(([, p]) => p === homePath)?.[0] ?? null;
  const use = (t: DashboardTemplate) => {
    const file = files.get(t.id);
    if (file) {
      void useAppStore.getState().setHome(file, 'personal')
        .then(() => showNotice('Home updated.', 'neutral'), (err) => showNotice(cmd.errorText(err), 'error'));
      return;
    }
    setPreview(null);
    onSetup(t);
  };
  return (
    <>
      {manage && <HomeSection homePath={homePath} onClose={onClose} />}
      {preview ? (
        <ExpandedPreview template={preview} file={files.get(preview.id) ?? null} isHome={preview.id === currentId} epoch={epoch}
          onBack={() => setPreview(null)} onUse={() => use(preview)}
          onOpen={(p) => {
            void useAppStore.getState().openNoteByPath(p);
            onClose();
          }}
          onUnset={() => useTreeStore.getState().setHome(null)} />
      ) : (
        <Gallery currentId={currentId} selected={selected} onPreview={setPreview} onUse={use} />
      )}
    </>
  );
}

function HomeSection({ homePath, onClose }: { homePath: string | null; onClose(): void }) {
  const homeHidden = useTreeStore((s) => s.homeHidden);
  return (
    <section className="home-dashboards" aria-label="Home & dashboards">
      <p className="modal-hint">Choose a dashboard for your Home. Preview a design, then make it yours with Claude or Codex.</p>
      <div className="prompt-actions">
        {homePath && <button type="button" className="btn" onClick={() => useTreeStore.getState().setHome(null)}>Unset Home</button>}
        <button type="button" className="link-btn" onClick={() => {
          onClose();
          window.dispatchEvent(new CustomEvent(NEW_DASHBOARD_EVENT, { detail: { kind: 'link', setAsHome: !homePath } }));
        }}>Add a dashboard from a link ↗</button>
        {homeHidden && <button type="button" className="link-btn" onClick={() => useTreeStore.getState().setHomeHidden(false)}>Show Home in sidebar</button>}
      </div>
    </section>
  );
}

function Gallery({ currentId, selected, onPreview, onUse }: {
  currentId: string | null; selected: string; onPreview(t: DashboardTemplate): void; onUse(t: DashboardTemplate): void;
}) {
  const [style, setStyle] = useState<string>('All styles');
  const [q, setQ] = useState('');
  const styles = ['All styles', ...new Set(DASHBOARD_TEMPLATES.map((t) => t.category))];
  const shown = DASHBOARD_TEMPLATES.filter((t) =>
    (style === 'All styles' || t.category === style) && `${t.name} ${t.author} ${t.description}`.toLowerCase().includes(q.trim().toLowerCase()));
  return (
    <div className="template-gallery">
      <div className="template-filters" role="group" aria-label="Styles">
        {styles.map((s) => (
          <button key={s} type="button" className="chip" aria-pressed={s === style} onClick={() => setStyle(s)}>{s}</button>
        ))}
        <input type="search" placeholder="Search templates or designers…" aria-label="Search templates or designers…" value={q} onChange={(e) => setQ(e.target.value)} />
      </div>
      {shown.length === 0 ? (
        <p className="modal-hint">No templates match. Try another style or search.</p>
      ) : (
        <ul className="template-cards">
          {shown.map((t) => (
            <li key={t.id} className="template-card" data-template={t.id}>
              <Thumbnail template={t} />
              <div className="template-card-name">{t.name}{t.id === currentId && <span className="badge">Current Home</span>}</div>
              <div className="template-card-actions">
                <button type="button" className="link-btn" onClick={() => onPreview(t)}>Show preview</button>
                {t.id !== currentId && (
                  <button type="button" className="btn" onClick={() => onUse(t)}>{t.id === selected ? 'Selected ✓' : 'Use template'}</button>
                )}
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function Thumbnail({ template }: { template: DashboardTemplate }) {
  const [failed, setFailed] = useState(false);
  if (failed)
    return <div className="template-thumb placeholder" style={{ background: template.palette[2], color: template.palette[0] }}>Preview available on click</div>;
  return <img className="template-thumb" loading="lazy" alt="" src={template.thumbnailUrl} onError={() => setFailed(true)} />;
}

function ExpandedPreview({ template, file, isHome, epoch, onBack, onUse, onOpen, onUnset }: {
  template: DashboardTemplate; file: string | null; isHome: boolean; epoch: number;
  onBack(): void; onUse(): void; onOpen(path: string): void; onUnset(): void;
}) {
  return (
    <div className="template-expanded">
      <div className="template-expanded-head">
        <button type="button" className="link-btn" onClick={onBack}>← All templates</button>
        <span>{template.name} · {template.author}</span>
        {isHome && file ? (
          <>
            <button type="button" className="btn" onClick={() => onOpen(file)}>Open</button>
            <button type="button" className="btn" onClick={onUnset}>Unset Home</button>
          </>
        ) : (
          <button type="button" className="btn btn--primary" onClick={onUse}>Use this template</button>
        )}
      </div>
      <TemplatePreview template={template} file={file} epoch={epoch} />
    </div>
  );
}

const PREVIEW_CSP =
  "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; connect-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'none'";
export const previewSrcdoc = (html: string) =>
  `<!doctype html><meta http-equiv="Content-Security-Policy" content="${PREVIEW_CSP}"><style>.orla-quill-template-credit,.pelmar-template-credit{display:none!important}</style>${html}`;

/** A template page, or the vault file made from it, rendered only near the viewport. */
export function TemplatePreview({ template, file, epoch }: { template: DashboardTemplate; file: string | null; epoch: number }) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [near, setNear] = useState(false);
  const [width, setWidth] = useState(720);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const io = new IntersectionObserver((es) => setNear(es.some((e) => e.isIntersecting)), { rootMargin: '80px' });
    io.observe(el);
    const ro = new ResizeObserver(() => setWidth(el.clientWidth || 720));
    ro.observe(el);
    return () => {
      io.disconnect();
      ro.disconnect();
    };
  }, []);
  const layout = Math.max(720, width);
  const scale = width / layout;
  const style = { width: layout, height: 560 / scale, transform: `scale(${scale})`, transformOrigin: '0 0', border: 0 };
  const platform = document.documentElement.dataset.platform ?? 'other';
  const src = `${viewBase(platform, window.__QUILL__?.viewOrigin)}/__pelmar/template/${encodeURIComponent(template.id)}`;
  return (
    <div ref={ref} className="template-preview">
      {!near ? (
        <div className="template-preview-placeholder">Loading preview…</div>
      ) : file ? (
        <VaultFilePreview file={file} epoch={epoch} title={`${template.name} preview`} style={style} />
      ) : (
        <iframe title={`${template.name} preview`} sandbox="allow-scripts" referrerPolicy="no-referrer" src={src} style={style} />
      )}
    </div>
  );
}

/** A dashboard file already in the vault: an HTML file under its own lease, text files as their opening. */
function VaultFilePreview({ file, epoch, title, style }: { file: string; epoch: number; title: string; style: React.CSSProperties }) {
  const html = /\.html?$/i.test(file);
  const text = /\.(md|markdown|mdx|txt)$/i.test(file);
  const [body, setBody] = useState<string | null>(null);
  const [lease, setLease] = useState<string | null>(null);
  const [revision, setRevision] = useState(0);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!html && !text) return;
    let live = true;
    let seq = 0;
    const read = () => {
      const n = ++seq;
      cmd.readNote(file, epoch).then((t) => {
        if (!live || n !== seq) return;
        setBody(text ? t.slice(0, 1400) : t);
        setFailed(false);
        setRevision((r) => r + 1);
      }, () => live && n === seq && setFailed(true));
    };
    read();
    let off: (() => void) | null = null;
    cmd.onFilesChanged((changes) => {
      if (changes.some((c) => c.path === file && c.kind !== 'removed' && c.kind !== 'gone' && !c.unchanged)) read();
    }).then((u) => (live ? (off = u) : u()), () => {});
    return () => {
      live = false;
      off?.();
    };
  }, [file, epoch, html, text]);
  useEffect(() => {
    if (!html) return;
    let live = true;
    let held: string | null = null;
    cmd.dashboardMountView(file, epoch).then((k) => {
      if (!live) return void cmd.dashboardUnmountView(k, epoch).catch(() => {});
      held = k;
      setLease(k);
    }, () => {});
    return () => {
      live = false;
      setLease(null);
      if (held) void cmd.dashboardUnmountView(held, epoch).catch(() => {});
    };
  }, [file, epoch, html]);
  if (text)
    return body !== null ? <pre className="template-preview-text">{body}</pre>
      : <div className="template-preview-placeholder">{failed ? 'Preview unavailable' : 'Loading preview…'}</div>;
  if (!html) return <div className="template-preview-placeholder">Linked dashboard · Open to view</div>;
  if (failed && body === null) return <div className="template-preview-placeholder">Preview unavailable</div>;
  if (lease && body !== null) {
    const platform = document.documentElement.dataset.platform ?? 'other';
    const src = `${buildViewUrl(file, epoch, platform, window.__QUILL__?.viewOrigin)}?lease=${encodeURIComponent(lease)}&revision=${revision}`;
    return <iframe key={revision} title={title} data-file={file} sandbox="allow-scripts" referrerPolicy="no-referrer" src={src} style={style} />;
  }
  if (body !== null) return <iframe title={title} data-file={file} sandbox="allow-scripts" referrerPolicy="no-referrer" srcDoc={previewSrcdoc(body)} style={style} />;
  return <div className="template-preview-placeholder">Loading preview…</div>;
}

function FolderPicker({ folders, value, onChange }: { folders: string[]; value: string; onChange(f: string): void }) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [height, setHeight] = useState(200);
  const btn = useRef<HTMLButtonElement | null>(null);
  const list = useRef<HTMLUListElement | null>(null);
  const label = (f: string) => (f === VAULT_ROOT ? 'Vault root' : f);
  const show = () => {
    const b = btn.current;
    const dialog = b?.closest('.new-dashboard-dialog');
    if (b && dialog) {
      const room = b.getBoundingClientRect().top - dialog.getBoundingClientRect().top - 14;
      setHeight(Math.max(64, Math.min(200, room)));
    }
    setActive(Math.max(0, folders.indexOf(value)));
    setOpen(true);
  };
  useEffect(() => {
    if (open) list.current?.focus();
  }, [open]);
  const pick = (f: string) => {
    onChange(f);
    setOpen(false);
    btn.current?.focus();
  };
  return (
    <div className="field folder-picker">
      <span id="folder-picker-label">Folder</span>
      <button ref={btn} type="button" className="btn" aria-haspopup="listbox" aria-expanded={open} aria-labelledby="folder-picker-label"
        onClick={() => (open ? setOpen(false) : show())}>{label(value)}</button>
      {open && (
        <ul ref={list} role="listbox" tabIndex={-1} aria-labelledby="folder-picker-label" className="folder-list" style={{ maxHeight: height }}
          aria-activedescendant={`folder-opt-${active}`}
          onKeyDown={(e) => {
            const n = folders.length;
            if (e.key === 'ArrowDown') setActive((a) => (a + 1) % n);
            else if (e.key === 'ArrowUp') setActive((a) => (a - 1 + n) % n);
            else if (e.key === 'Home') setActive(0);
            else if (e.key === 'End') setActive(n - 1);
            else if (e.key === 'Enter' || e.key === ' ') pick(folders[active]);
            else if (e.key === 'Escape') {
              setOpen(false);
              btn.current?.focus();
              e.stopPropagation();
            } else return;
            e.preventDefault();
          }}>
          {folders.map((f, i) => (
            <li key={f || '/'} id={`folder-opt-${i}`} role="option" aria-selected={f === value} className={i === active ? 'active' : undefined}
              onMouseDown={(e) => e.preventDefault()} onClick={() => pick(f)}>{label(f)}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
