// Excel workbooks as tables, one sheet at a time.
import { useState } from 'react';
import { maxBytesFor } from '../sync';
import { DataTable } from './DataTable';
import { FileCard } from './FileCard';
import { officeGate, XLSX_CONFIRM_BYTES, type Gate } from './limits';
import { readBytes, statSize, useAsync } from './useFile';
import { GateCard, Loading, type ViewerProps } from './viewerKit';

interface ShownSheet { name: string; rows: string[][]; totalRows: number; totalCols: number }
type Outcome = { gate: Gate } | { sheets: ShownSheet[] };

export default function XlsxView({ path }: ViewerProps) {
  const [confirmed, setConfirmed] = useState(false);
  const [active, setActive] = useState(0);
  const load = useAsync<Outcome>(async () => {
    const ext = path.slice(path.lastIndexOf('.') + 1);
    const gate = officeGate('workbook', await statSize(path), maxBytesFor(ext), XLSX_CONFIRM_BYTES, confirmed);
    if (gate.kind !== 'ok') return { gate };
    const bytes = await readBytes(path);
    const { readWorkbook, cellText } = await import('./xlsx');
    const sheets = readWorkbook(bytes).map((s) => ({ ...s, rows: s.rows.map((r) => r.map(cellText)) }));
    return { sheets };
  }, [path, confirmed], 'xlsx preview failed');

  if (load.state === 'loading') return <Loading />;
  if (load.state === 'failed')
    return <FileCard path={path} reason="Couldn't read this workbook." />;
  const v = load.value;
  if ('gate' in v) return <GateCard path={path} gate={v.gate} action="Open anyway" onConfirm={() => setConfirmed(true)} />;
  if (v.sheets.length === 0) return <div className="file-preview-empty">This workbook has no sheets.</div>;
  const sheet = v.sheets[Math.min(active, v.sheets.length - 1)];
  return (
    <div className="file-preview-xlsx">
      {v.sheets.length > 1 && (
        <div className="segmented" role="tablist" aria-label="Sheets">
          {v.sheets.map((s, i) => (
            <button key={i} type="button" role="tab" aria-selected={s === sheet} className={s === sheet ? 'active' : ''}
              onClick={() => setActive(i)}>{s.name}</button>
          ))}
        </div>
      )}
      <DataTable rows={sheet.rows} totalRows={sheet.totalRows} totalCols={sheet.totalCols} />
    </div>
  );
}
