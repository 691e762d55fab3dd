// Checks of a tool call the runtime asks the page to run.
import { containsCredentials } from './credentials';

export const READ_TOOLS = ['list_files', 'read_file', 'search_files'] as const;
export const WRITE_TOOLS = ['write_file', 'run_command'] as const;
const ALLOWED: Record<string, string[]> = {
  list_files: [],
  read_file: ['path'],
  search_files: ['query'],
  write_file: ['path', 'content'],
  run_command: ['command', 'cwd'],
};
export const TC = {
  bad: 'Ungültiger Werkzeugaufruf vom Tarnel.',
  unavailable: 'Dieses Werkzeug ist im aktuellen Projekt nicht verfügbar.',
  approval: 'Die Werkzeugfreigabe ist ungültig.',
  badJson: 'Ungültige Werkzeugargumente.',
  notObject: 'Werkzeugargumente müssen ein Objekt sein.',
  mismatch: 'Werkzeugaufruf und Argumente stimmen nicht überein.',
  unknownKeys: 'Werkzeugargumente enthalten unbekannte Felder.',
  incomplete: 'Werkzeugargumente sind unvollständig oder ungültig.',
  tooLarge: 'Werkzeugargumente überschreiten das Größenlimit.',
  credentials: 'Anmeldedaten gehören in die Anbieter-Einstellungen und dürfen nicht im Chat stehen.',
} as const;

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v);
const nonEmpty = (v: unknown) => typeof v === 'string' && v.length > 0;
const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export interface ToolRequest {
  call: { id: string; type: 'function'; function: { name: string; arguments: string } };
  args: Rec;
  needsApproval: boolean;
}

export function checkToolCall(v: unknown, run: { hasProject: boolean; terminal: boolean }): ToolRequest {
  if (!isRec(v) || !isRec(v.call) || !nonEmpty(v.call.id) || v.call.type !== 'function' || !isRec(v.call.function)
    || typeof v.call.function.name !== 'string' || typeof v.call.function.arguments !== 'string' || typeof v.needsApproval !== 'boolean') {
    throw new Error(TC.bad);
  }
  const name = v.call.function.name;
  if (!run.hasProject || !(name in ALLOWED) || (name === 'run_command' && !run.terminal)) throw new Error(TC.unavailable);
  if (v.needsApproval !== (WRITE_TOOLS as readonly string[]).includes(name)) throw new Error(TC.approval);
  const text = v.call.function.arguments;
  if (text.length > 32_000) throw new Error(TC.tooLarge);
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error(TC.badJson);
  }
  if (!isRec(parsed) || !isRec(v.args)) throw new Error(TC.notObject);
  const args = v.args;
  const keys = Object.keys(parsed).sort();
  if (!same(keys, Object.keys(args).sort()) || keys.some((key) => !same(parsed[key as keyof typeof parsed], args[key]))) throw new Error(TC.mismatch);
  if (keys.some((key) => !ALLOWED[name].includes(key))) throw new Error(TC.unknownKeys);
  const ok = name === 'read_file' ? nonEmpty(args.path)
    : name === 'search_files' ? nonEmpty(args.query)
      : name === 'write_file' ? nonEmpty(args.path) && typeof args.content === 'string' && args.content.length <= 24_000
        : name === 'run_command' ? nonEmpty(args.command) && (args.cwd === undefined || typeof args.cwd === 'string')
          : true;
  if (!ok) throw new Error(TC.incomplete);
  if (containsCredentials(text)) throw new Error(TC.credentials);
  return { call: v.call as ToolRequest['call'], args, needsApproval: v.needsApproval };
}

/** The folder an approval names: only the back end's own `cwd`, never the model's arguments. */
export const approvalFolder = (approval: { cwd?: unknown; [k: string]: unknown }) =>
  typeof approval.cwd === 'string' && approval.cwd.trim() ? approval.cwd : 'Nicht angegeben';
