// Word documents as formatted pages: converted to HTML, then inserted as sanitised nodes.
import { useEffect, useRef, useState } from 'react';
import { maxBytesFor } from '../sync';
import { FileCard } from './FileCard';
import { DOCX_CONFIRM_BYTES, officeGate, type Gate } from './limits';
import { sanitizeToFragment } from './sanitize';
import { readBytes, statSize, useAsync } from './useFile';
import { GateCard, Loading, type ViewerProps } from './viewerKit';

type Outcome = { gate: Gate } | { html: string; notes: string[] };

export default function DocxView({ path }: ViewerProps) {
  const [confirmed, setConfirmed] = useState(false);
  const load = useAsync<Outcome>(async () => {
    const gate = officeGate('document', await statSize(path), maxBytesFor('docx'), DOCX_CONFIRM_BYTES, confirmed);
    if (gate.kind !== 'ok') return { gate };
    const bytes = await readBytes(path);
    const { default: mammoth } = await import('mammoth/mammoth.browser.js');
    const buf = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
    const out = await mammoth.convertToHtml({ arrayBuffer: buf });
    return { html: out.value, notes: out.messages.map((m) => m.message) };
  }, [path, confirmed], 'docx preview failed');

  if (load.state === 'loading') return <Loading />;
  if (load.state === 'failed')
    return <FileCard path={path} reason="Couldn't read this document." />;
  const v = load.value;
  if ('gate' in v) return <GateCard path={path} gate={v.gate} action="Render anyway" onConfirm={() => setConfirmed(true)} />;
  return (
    <div className="file-preview-docx">
      {v.notes.length > 0 && (
        <details className="file-preview-notes">
          <summary>{v.notes.length} conversion {v.notes.length === 1 ? 'note' : 'notes'}</summary>
          <ul>{v.notes.map((n, i) => <li key={i}>{n}</li>)}</ul>
        </details>
      )}
      <DocxPage html={v.html} />
    </div>
  );
}

function DocxPage({ html }: { html: string }) {
  const el = useRef<HTMLDivElement>(null);
  useEffect(() => {
    el.current?.replaceChildren(sanitizeToFragment(html));
  }, [html]);
  return <article className="file-preview-page" ref={el} />;
}
