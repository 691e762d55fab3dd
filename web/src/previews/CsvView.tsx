import { parseDelimited, delimiterFor, type ParsedTable } from './csv';
import { DataTable } from './DataTable';
import { FileCard } from './FileCard';
import { MAX_CSV_BYTES, tooBigMessage } from './limits';
import { decodeUtf8, readBytes, statSize, useAsync } from './useFile';
import { Loading, type ViewerProps } from './viewerKit';

type Outcome = { tooBig: string } | { table: ParsedTable };

export default function CsvView({ path }: ViewerProps) {
  const load = useAsync<Outcome>(async () => {
    const big = tooBigMessage(await statSize(path), MAX_CSV_BYTES, true);
    if (big) return { tooBig: big };
    return { table: parseDelimited(decodeUtf8(await readBytes(path)), delimiterFor(path)) };
  }, [path], 'csv preview failed');
  if (load.state === 'loading') return <Loading />;
  if (load.state === 'failed')
    return <FileCard path={path} reason="Couldn't read this file." />;
  if ('tooBig' in load.value) return <FileCard path={path} reason={load.value.tooBig} />;
  const t = load.value.table;
  return <DataTable rows={t.rows} totalRows={t.totalRows} totalCols={t.totalCols} />;
}
