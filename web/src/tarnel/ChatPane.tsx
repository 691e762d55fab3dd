// The open chat: its messages, the streamed answer and the run's activity.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Markdown, StreamingMarkdown } from './markdown';
import type { ChatMessage } from './records';
import { RT, type RunController, type RunState } from './run';
import type { TarnelWorkspace } from './workspace';

const timeOf = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : new Intl.DateTimeFormat('de-DE', { hour: '2-digit', minute: '2-digit' }).format(d);
};

export function ChatPane({ st, rc, runState }: { st: ReturnType<TarnelWorkspace['getState']>; rc: RunController; runState: RunState }) {
  const box = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const live = !!st.activeChat && rc.runChatId === st.activeChat.id;
  const source = live ? rc.liveMessages : st.activeChat?.messages;
  const messages = useMemo(() => (source ?? []).filter((m) => m.role !== 'system'), [source]);
  const streaming = useOncePerFrame(live ? runState.partialText : '');
  const streamed = <StreamingMarkdown text={streaming} />;
  const shown = useMemo(() => messages.map((m) => <Message key={m.id} m={m} stopped={rc.stoppedIds.has(m.id)} />), [messages]);
  useEffect(() => {
    const el = box.current;
    if (el && follow.current) el.scrollTop = el.scrollHeight;
  }, [messages.length, st.activeChat, streaming]);
  const onScroll = () => {
    const el = box.current;
    if (el) follow.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 80;
  };
  if (st.loading && !st.loaded) return <div className="tarnel-chatpane"><p className="tarnel-muted">Chats werden geladen …</p></div>;
  if (!st.activeChat) {
    return (
      <div className="tarnel-chatpane tarnel-empty">
        <h2>Womit möchtest du anfangen?</h2>
        <p>Wähle ein Projekt oder erstelle eine neue Aufgabe.</p>
      </div>
    );
  }
  return (
    <div className="tarnel-chatpane" ref={box} onScroll={onScroll}>
      {messages.length === 0 && (
        <div className="tarnel-empty">
          <h2>{st.activeChat.title || 'Neue Aufgabe'}</h2>
          <p>Frage etwas zu deinem Projekt oder arbeite mit Dateien aus dem verbundenen Ordner.</p>
        </div>
      )}
      {shown}
      {streaming && (
        <article className="tarnel-msg tarnel-assistant tarnel-streaming" data-role="assistant" aria-live="polite">
          <header><strong>Assistent</strong></header>
          {streamed}
        </article>
      )}
      {live && runState.activity && <p className="tarnel-muted tarnel-activity">{runState.activity}</p>}
    </div>
  );
}

/** A fast-changing text, taken over at most once per frame: deltas arrive far more often than frames. */
function useOncePerFrame(text: string): string {
  const [shown, setShown] = useState(text);
  const latest = useRef(text);
  latest.current = text;
  const pending = useRef(0);
  useEffect(() => {
    if (!text) {
      cancelAnimationFrame(pending.current);
      pending.current = 0;
      setShown('');
    } else if (!pending.current) {
      pending.current = requestAnimationFrame(() => {
        pending.current = 0;
        setShown(latest.current);
      });
    }
  }, [text]);
  useEffect(() => () => cancelAnimationFrame(pending.current), []);
  return shown;
}

function Message({ m, stopped }: { m: ChatMessage; stopped: boolean }) {
  if (m.role === 'tool') {
    return (
      <details className="tarnel-msg tarnel-tool">
        <summary>Werkzeugausgabe <span>Details</span></summary>
        <pre>{m.content}</pre>
      </details>
    );
  }
  const who = m.role === 'user' ? 'Du' : 'Assistent';
  return (
    <article className={`tarnel-msg tarnel-${m.role}${stopped ? ' is-stopped' : ''}`} data-role={m.role}>
      <header><strong>{who}</strong> <time>{timeOf(m.createdAt)}</time>{stopped && <span className="tarnel-badge"> · {RT.stoppedMark}</span>}</header>
      {m.role === 'assistant' ? <Markdown text={m.content} /> : <p className="tarnel-text">{m.content}</p>}
      {(m.tool_calls ?? []).map((c) => (
        <div key={c.id} className="tarnel-card"><strong>{c.function.name || 'Werkzeugaufruf'}</strong><pre>{c.function.arguments}</pre></div>
      ))}
    </article>
  );
}
