// Size gates and small rules shared by the file viewers.
import { formatBytes } from '../ui';
import { MiB } from '../server';

export const MAX_CODE_BYTES = 10 * MiB;
export const MAX_CSV_BYTES = 5 * MiB;
export const DOCX_CONFIRM_BYTES = 10 * MiB;
export const XLSX_CONFIRM_BYTES = 10 * MiB;
export const MAX_TABLE_ROWS = 2000;
export const MAX_TABLE_COLS = 200;

export type Gate = { kind: 'ok' } | { kind: 'ask'; message: string } | { kind: 'refuse'; message: string };

// Word and Excel files: refused above the type's limit, asked about above the confirm size.
export function officeGate(what: 'document' | 'workbook', size: number, limit: number, confirmAt: number, confirmed: boolean): Gate {
  const noun = what === 'document' ? 'This document' : 'This workbook';
  if (size > limit) return { kind: 'refuse', message: `${noun} is ${formatBytes(size)} — over the ${formatBytes(limit)} limit.` };
  if (size > confirmAt && !confirmed) {
    const work = what === 'document' ? 'Rendering' : 'Reading';
    return { kind: 'ask', message: `${noun} is ${formatBytes(size)}. ${work} it may take a few seconds.` };
  }
  return { kind: 'ok' };
}

export function tooBigMessage(size: number, limit: number, asTable: boolean): string | null {
  if (size <= limit) return null;
  const n = Math.round(limit / MiB);
  return `This file is larger than ${n} MB, too big to open${asTable ? ' as a table' : ''} here.`;
}

// A name of 16 hex characters plus an extension is a content-addressed copy.
export function contentHashOf(name: string): string | null {
  const m = /^([0-9a-f]{16})\.[^./\\]+$/i.exec(name);
  return m ? m[1] : null;
}

export const ZOOM_MIN = 0.1;
export const ZOOM_MAX = 10;
export const ZOOM_STEP = 1.25;
export function clampZoom(z: number): number {
  if (!Number.isFinite(z)) return 1;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));
}

// Cmd/Ctrl with = + - _ 0, never with Alt.
export function zoomKey(e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }): 'in' | 'out' | 'reset' | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  if (e.key === '=' || e.key === '+') return 'in';
  if (e.key === '-' || e.key === '_') return 'out';
  if (e.key === '0') return 'reset';
  return null;
}

export const fileNameOf = (path: string) => path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
