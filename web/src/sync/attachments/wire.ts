// How a transfer's failure reads: its HTTP status and the server's code.
export class TransferError extends Error {
  constructor(public status: number, public code: string | null, message: string, public body?: unknown) {
    super(message);
  }
}

export const str = (v: unknown) => (typeof v === 'string' && v ? v : null);
export const statusOf = (e: unknown) => (e as { status?: number })?.status ?? 0;
export const codeOf = (e: unknown): string | null => {
  const x = e as { code?: unknown; body?: Record<string, unknown> };
  if (typeof x?.code === 'string') return x.code;
  const b = x?.body;
  if (b && typeof b === 'object') for (const k of ['code', 'error', 'message']) if (typeof b[k] === 'string') return b[k] as string;
  return null;
};

/** The bridge's own refusal of a command it does not know. */
export const isUnknownCommand = (e: unknown, name: string) => e instanceof Error && e.message === `Command ${name} not found`;

/** Native transfers go first; once the bridge lacks them, uploads and downloads both use the page. */
export interface NativeTransfers {
  ok: boolean;
}

export const TRANSFER_CONCURRENCY = 6;
