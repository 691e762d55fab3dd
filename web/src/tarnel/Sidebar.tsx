// The sidebar's lists: projects with their chats, each with its menu and
// inline renaming.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { canEdit, type TarnelChat, type TarnelProject } from './records';
import type { ShareKind } from './share';
import type { TarnelWorkspace } from './workspace';

export type Act = (fn: () => Promise<unknown>) => Promise<void>;
export type OnShare = (kind: ShareKind, id: string, title: string) => void;

const PERM_LABEL = { owner: 'Eigentümer', edit: 'Bearbeiten', view: 'Lesen' } as const;

/** An item's actions behind one button; a choice closes the menu. */
function ItemMenu({ label, items }: { label: string; items: [string, () => void][] }) {
  const [open, setOpen] = useState(false);
  const wrap = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => !wrap.current?.contains(e.target as Node) && setOpen(false);
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [open]);
  return (
    <span className="tarnel-menu-wrap" ref={wrap} onKeyDown={(e) => e.key === 'Escape' && setOpen(false)}>
      <button type="button" className="tarnel-icon" aria-label={label} title={label} aria-haspopup="menu" aria-expanded={open}
        onClick={() => setOpen((v) => !v)}>⋯</button>
      {open && (
        <span role="menu" aria-label={label} className="tarnel-menu">
          {items.map(([text, fn]) => (
            <button key={text} type="button" role="menuitem" onClick={() => { setOpen(false); fn(); }}>{text}</button>
          ))}
        </span>
      )}
    </span>
  );
}

/** Inline renaming; Escape gives up. */
function RenameField({ value, label, onDone, onSave }: { value: string; label: string; onDone(): void; onSave(title: string): Promise<void> }) {
  const [text, setText] = useState(value);
  return (
    <form onSubmit={(e) => { e.preventDefault(); void onSave(text).then(onDone); }}>
      <input autoFocus aria-label={label} value={text} onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => { if (e.key === 'Escape') onDone(); }} />
    </form>
  );
}

export function ProjectList(props: {
  ws: TarnelWorkspace; projects: TarnelProject[]; chats: TarnelChat[]; activeChatId: string | null; activeProjectId: string | null;
  act: Act; disabled: boolean; onShare: OnShare; stop(): Promise<void>;
}) {
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState('');
  const [renaming, setRenaming] = useState<string | null>(null);
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void props.act(async () => {
      await props.ws.createProject(name);
      setAdding(false);
      setName('');
    });
  };
  const { ws, act, stop } = props;
  return (
    <section className="tarnel-section">
      <div className="tarnel-section-head">
        <h2>Projekte</h2>
        <button type="button" className="tarnel-icon" aria-label="Projekt hinzufügen" title="Projekt hinzufügen"
          disabled={props.disabled} onClick={() => setAdding(true)}>+</button>
      </div>
      {adding && (
        <form onSubmit={submit}>
          <input autoFocus placeholder="Projektname" aria-label="Projektname" value={name} onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => { if (e.key === 'Escape') setAdding(false); }} />
        </form>
      )}
      {props.projects.length === 0 && <p className="tarnel-muted">Noch keine Projekte</p>}
      {props.projects.map((p) => {
        const chats = props.chats.filter((c) => c.projectId === p.id);
        const selected = p.id === props.activeProjectId;
        const expanded = selected || !!open[p.id];
        const newChat = () => void act(async () => { await stop(); await ws.createChat(p.id); });
        return (
          <div key={p.id} className={`tarnel-project${selected ? ' is-active' : ''}`}>
            <div className="tarnel-row">
              <button type="button" className="tarnel-icon" aria-label={`${p.title} ${expanded ? 'zuklappen' : 'aufklappen'}`}
                aria-expanded={expanded} onClick={() => setOpen((o) => ({ ...o, [p.id]: !expanded }))}>{expanded ? '▾' : '▸'}</button>
              {renaming === p.id
                ? <RenameField value={p.title} label="Projektname" onDone={() => setRenaming(null)} onSave={(t) => act(() => ws.renameProject(p.id, t))} />
                : <button type="button" className="tarnel-link" onClick={() => void act(async () => { await stop(); ws.selectProject(p.id); })}>{p.title}</button>}
              <span className="tarnel-badge">{PERM_LABEL[p.permission]}</span>
              {canEdit(p.permission) && (
                <button type="button" className="tarnel-icon" aria-label="Neuer Chat" title="Neuer Chat" onClick={newChat}>+</button>
              )}
              {p.permission !== 'view' && (
                <ItemMenu label="Projektaktionen" items={[
                  ['Neuer Chat', newChat],
                  ['Umbenennen', () => setRenaming(p.id)],
                  ['Projekt teilen', () => props.onShare('project', p.id, p.title)],
                  ['Archivieren', () => void act(async () => { await stop(); await ws.archiveProject(p.id); })],
                ]} />
              )}
            </div>
            {expanded && (chats.length === 0
              ? <p className="tarnel-muted">Noch keine Chats</p>
              : chats.map((c) => <ChatRow key={c.id} chat={c} active={c.id === props.activeChatId} ws={ws} act={act} onShare={props.onShare} stop={stop} />))}
          </div>
        );
      })}
    </section>
  );
}

export function ChatRow({ chat, active, ws, act, onShare, stop }: {
  chat: TarnelChat; active: boolean; ws: TarnelWorkspace; act: Act; onShare: OnShare; stop(): Promise<void>;
}) {
  const [renaming, setRenaming] = useState(false);
  const title = chat.title || 'Neuer Chat';
  return (
    <div className="tarnel-row tarnel-chatrow">
      {renaming
        ? <RenameField value={chat.title} label="Chatname" onDone={() => setRenaming(false)} onSave={(t) => act(() => ws.renameChat(chat.id, t))} />
        : <button type="button" className={`tarnel-chat${active ? ' is-active' : ''}`} aria-current={active || undefined}
          onClick={() => void act(async () => { await stop(); await ws.selectChat(chat.id); })}>{title}</button>}
      {chat.permission !== 'view' && (
        <ItemMenu label="Chataktionen" items={[
          ['Umbenennen', () => setRenaming(true)],
          ['Chat teilen', () => onShare('chat', chat.id, title)],
          ['Archivieren', () => void act(async () => { await stop(); await ws.archiveChat(chat.id); })],
        ]} />
      )}
    </div>
  );
}
