// The agent runtime: drives one chat turn over the back end's line protocol
// (one JSON object a line on stdin and stdout). Node runs it with file reads
// allowed for this file alone and no child processes, so it is one file with
// built-in imports only.
import { randomUUID } from 'node:crypto';

const MAX_ROUNDS = 8;
const MAX_TOKENS = 4096;
const MAX_MESSAGES = 1000;
const MAX_CHAT_BYTES = 1_900_000;
const MAX_TOOL_ANSWER_CHARS = 100_000;
const MAX_ARGUMENT_CHARS = 32_000;
const MAX_WRITE_CHARS = 24_000;
const MAX_FAILED_BYTES = 4096;
const CALL_ID = /^[A-Za-z0-9_-]{1,128}$/;

const TOOLS = {
  list_files: {
    description: 'Listet die Dateien des verbundenen Projektordners auf.',
    keys: [],
    required: [],
    writes: false,
  },
  read_file: {
    description: 'Liest eine Textdatei des Projekts.',
    keys: ['path'],
    required: ['path'],
    writes: false,
  },
  search_files: {
    description: 'Sucht einen Text in den Dateien des Projekts.',
    keys: ['query'],
    required: ['query'],
    writes: false,
  },
  write_file: {
    description: 'Schreibt eine Textdatei des Projekts (nach Freigabe durch die Person).',
    keys: ['path', 'content'],
    required: ['path'],
    writes: true,
  },
  run_command: {
    description: 'Führt einen Befehl im Projektordner aus (nach Freigabe durch die Person).',
    keys: ['command', 'cwd'],
    required: ['command'],
    writes: true,
  },
};

const text = {
  badInput: 'Die Laufzeit hat eine ungültige Nachricht erhalten.',
  accessDenied: 'Der Zugriff auf den Chat wurde verweigert',
  completeFailed: 'Die Modellanfrage ist fehlgeschlagen',
  badAnswer: 'Der Modellanbieter hat eine ungültige Antwort geliefert.',
  saveFailed: 'Der Chat konnte nicht gespeichert werden',
  tooManyRounds: 'Das Modell hat zu viele Werkzeugrunden gebraucht. Bitte die Anfrage aufteilen.',
  chatTooLarge: 'Dieser Chat ist zu groß. Starte einen neuen Chat für die Fortsetzung.',
  toolUnavailable: 'Dieses Werkzeug ist im aktuellen Projekt nicht verfügbar.',
  badArguments: 'Ungültige Werkzeugargumente.',
  incompleteArguments: 'Werkzeugargumente sind unvollständig oder ungültig.',
  toolFailed: 'Das Werkzeug ist fehlgeschlagen.',
  preparing: 'Anfrage wird vorbereitet',
  thinking: 'Modell antwortet',
};

let nonce = null;
let runId = null;
let options = null;
let history = [];
let cancelled = false;
let ended = false;
const pending = new Map(); // request id → resolve

const CANCELLED = Symbol('cancelled');

// ---- frames

function send(kind, payload, extra) {
  if (ended) return;
  const frame = { nonce, runId, kind, payload, ...extra };
  process.stdout.write(JSON.stringify(frame) + '\n');
}

// The last frame: written out, then the process ends.
function end(kind, payload) {
  if (ended) return;
  const line = JSON.stringify({ nonce, runId, kind, payload }) + '\n';
  ended = true;
  process.stdout.write(line, () => process.exit(0));
}

function clipBytes(s, max) {
  const bytes = Buffer.from(s, 'utf8');
  if (bytes.length <= max) return s;
  let cut = max;
  while (cut > 0 && (bytes[cut] & 0xc0) === 0x80) cut--;
  return bytes.subarray(0, cut).toString('utf8');
}

function clipChars(s, max) {
  if (s.length <= max) return s; // UTF-16 units never undercount code points
  const points = Array.from(s);
  return points.length <= max ? s : points.slice(0, max).join('');
}

function fail(message) {
  end('failed', clipBytes(message, MAX_FAILED_BYTES));
}

function withReason(prefix, reason) {
  return typeof reason === 'string' && reason.trim() ? `${prefix}: ${reason}` : `${prefix}.`;
}

function state(activity) {
  send('state', { running: true, activity });
}

// One request to the front end; resolves with its reply, or rejects with
// CANCELLED once the run is stopped (only the final save goes out then).
function ask(operation, payload, finalSave = false) {
  if ((cancelled && !finalSave) || ended) return Promise.reject(CANCELLED);
  const requestId = randomUUID();
  return new Promise((resolve, reject) => {
    pending.set(requestId, { resolve, reject });
    send('request', payload, { requestId, operation });
  });
}

// ---- history

const now = () => new Date().toISOString();

// Appends to the chat unless it would outgrow what the front end keeps.
function add(entry) {
  history.push(entry);
  if (history.length <= MAX_MESSAGES && Buffer.byteLength(JSON.stringify(history)) <= MAX_CHAT_BYTES) return true;
  history.pop();
  return false;
}

function publish() {
  send('messages', history);
}

function startHistory() {
  const given = Array.isArray(options.messages) ? options.messages.slice() : [];
  const last = given[given.length - 1];
  if (!(last && last.role === 'user' && last.content === options.content)) {
    given.push({ id: randomUUID(), role: 'user', content: options.content, createdAt: now() });
  }
  return given;
}

function systemPrompt() {
  let s = 'Du bist der Assistent von ORLA Quill. Antworte knapp und hilfreich.';
  if (options.hasProject) {
    s += ' Mit den Werkzeugen liest du Dateien des verbundenen Projekts; Schreiben braucht die Freigabe der Person.';
  }
  return s;
}

function modelMessages() {
  const out = history.map((m) => {
    const o = { role: m.role, content: m.content };
    if (m.tool_calls) o.tool_calls = m.tool_calls;
    if (m.tool_call_id) o.tool_call_id = m.tool_call_id;
    return o;
  });
  if (out.length < MAX_MESSAGES) out.unshift({ role: 'system', content: systemPrompt() });
  return out.slice(-MAX_MESSAGES);
}

function offeredTools() {
  if (!options.hasProject) return [];
  return Object.keys(TOOLS).filter((name) => name !== 'run_command' || options.terminal);
}

function toolSchema(name) {
  const t = TOOLS[name];
  const properties = {};
  for (const k of t.keys) properties[k] = { type: 'string' };
  return {
    type: 'function',
    function: {
      name,
      description: t.description,
      parameters: { type: 'object', properties, required: t.required, additionalProperties: false },
    },
  };
}

function completionRequest() {
  const request = {
    runId: options.runId,
    profileId: options.profileId,
    model: options.model,
    messages: modelMessages(),
    maxTokens: MAX_TOKENS,
  };
  const tools = offeredTools();
  if (tools.length) request.tools = tools.map(toolSchema);
  return request;
}

// The assistant's answer as a history entry; call ids the protocol would
// refuse (or repeats) are replaced.
function assistantEntry(value) {
  const message = value && typeof value === 'object' ? value.message : null;
  if (!message || typeof message !== 'object' || message.role !== 'assistant') return null;
  if (message.content !== null && message.content !== undefined && typeof message.content !== 'string') return null;
  const entry = { id: randomUUID(), role: 'assistant', content: message.content ?? '', createdAt: now() };
  const calls = message.tool_calls ?? [];
  if (!Array.isArray(calls)) return null;
  const used = new Set();
  const kept = [];
  for (const c of calls) {
    const fn = c && c.function;
    if (!fn || typeof fn.name !== 'string' || typeof fn.arguments !== 'string') return null;
    let id = typeof c.id === 'string' ? c.id : '';
    if (!CALL_ID.test(id) || used.has(id)) id = 'call_' + randomUUID().replaceAll('-', '');
    used.add(id);
    const args = fn.arguments.trim() === '' ? '{}' : fn.arguments;
    kept.push({ id, type: 'function', function: { name: fn.name, arguments: args } });
  }
  if (kept.length) entry.tool_calls = kept;
  return entry;
}

// ---- tools

function checkArguments(name, args) {
  const t = TOOLS[name];
  for (const k of Object.keys(args)) {
    if (!t.keys.includes(k) || typeof args[k] !== 'string') return false;
  }
  for (const k of t.required) {
    if (!args[k] || !args[k].trim()) return false;
  }
  if (name === 'write_file' && (typeof args.content !== 'string' || args.content.length > MAX_WRITE_CHARS)) return false;
  return true;
}

function answerText(reply) {
  if (!reply.ok) return typeof reply.error === 'string' && reply.error ? reply.error : text.toolFailed;
  const v = reply.value;
  return typeof v === 'string' ? v : JSON.stringify(v ?? null);
}

async function runTool(call) {
  const name = call.function.name;
  if (!offeredTools().includes(name)) return text.toolUnavailable;
  if (call.function.arguments.length > MAX_ARGUMENT_CHARS) return text.incompleteArguments;
  let args;
  try {
    args = JSON.parse(call.function.arguments);
  } catch {
    return text.badArguments;
  }
  if (!args || typeof args !== 'object' || Array.isArray(args)) return text.badArguments;
  if (!checkArguments(name, args)) return text.incompleteArguments;
  const reply = await ask('tool', { call, args, needsApproval: TOOLS[name].writes });
  return clipChars(answerText(reply), MAX_TOOL_ANSWER_CHARS);
}

// ---- the turn

async function save() {
  const reply = await ask('save', history);
  return reply.ok ? null : withReason(text.saveFailed, reply.error);
}

async function turn() {
  history = startHistory();
  state(text.preparing);
  const access = await ask('assertAccess', null);
  if (!access.ok) return fail(withReason(text.accessDenied, access.error));

  for (let round = 0; round < MAX_ROUNDS; round++) {
    state(text.thinking);
    const answer = await ask('complete', completionRequest());
    if (!answer.ok) return fail(withReason(text.completeFailed, answer.error));
    const entry = assistantEntry(answer.value);
    if (!entry) return fail(text.badAnswer);
    const calls = entry.tool_calls ?? [];
    if (history.length + 1 + calls.length > MAX_MESSAGES || !add(entry)) return fail(text.chatTooLarge);
    publish();
    if (!calls.length) {
      const problem = await save();
      return problem ? fail(problem) : end('finished', history);
    }
    for (const call of calls) {
      state(call.function.name);
      const content = await runTool(call);
      if (!add({ id: randomUUID(), role: 'tool', content, createdAt: now(), tool_call_id: call.id })) {
        return fail(text.chatTooLarge);
      }
      publish();
    }
  }
  const problem = await save();
  fail(problem ?? text.tooManyRounds);
}

// A stop: what is pending is given up (its replies would be refused now),
// the chat is saved once, then the run ends as finished.
async function onCancel() {
  if (cancelled || ended) return;
  cancelled = true;
  for (const { reject } of pending.values()) reject(CANCELLED);
  pending.clear();
  try {
    await ask('save', history, true);
  } catch {
    // A failed save still ends the run with what it has.
  }
  end('finished', history);
}

// ---- input

function onLine(line) {
  if (ended || !line.trim()) return;
  let frame;
  try {
    frame = JSON.parse(line);
  } catch {
    return fail(text.badInput);
  }
  if (!frame || typeof frame !== 'object' || Array.isArray(frame)) return fail(text.badInput);
  if (nonce === null) {
    const o = frame.options;
    if (frame.kind !== 'start' || typeof frame.nonce !== 'string' || typeof frame.runId !== 'string' || !o || typeof o !== 'object') {
      process.exit(2); // no start frame: nothing to answer to
    }
    nonce = frame.nonce;
    runId = frame.runId;
    options = o;
    turn().catch((e) => {
      if (e !== CANCELLED) fail(text.badInput);
    });
    return;
  }
  if (frame.nonce !== nonce || frame.runId !== runId) return fail(text.badInput);
  if (frame.kind === 'cancel') return void onCancel();
  if (frame.kind !== 'reply' || typeof frame.requestId !== 'string' || typeof frame.ok !== 'boolean') {
    return fail(text.badInput);
  }
  const waiting = pending.get(frame.requestId);
  if (!waiting) return;
  pending.delete(frame.requestId);
  waiting.resolve({ ok: frame.ok, value: frame.value ?? null, error: frame.error });
}

let buffered = [];
process.stdin.on('data', (chunk) => {
  let start = 0;
  for (let i = chunk.indexOf(10); i !== -1; i = chunk.indexOf(10, start)) {
    buffered.push(chunk.subarray(start, i));
    const line = Buffer.concat(buffered).toString('utf8');
    buffered = [];
    start = i + 1;
    onLine(line);
  }
  if (start < chunk.length) buffered.push(chunk.subarray(start));
});
// The back end closed our input: nobody is left to answer.
process.stdin.on('end', () => process.exit(0));
