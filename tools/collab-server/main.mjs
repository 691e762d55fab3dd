#!/usr/bin/env node
// Starts the collaboration server stand-in:
//   node main.mjs --port 0 --data DIR [--control] [--host 127.0.0.1]
// prints one JSON line {url, controlToken} and serves until SIGTERM or until
// standard input closes.
import { startServer } from './lib/server.mjs';

const USAGE = `usage: node main.mjs --data DIR [--port N] [--host 127.0.0.1] [--control]
                    [--control-token TOKEN] [--no-stdin-exit] [--seed]
The collaboration server stand-in for tests: prints one JSON line {url, controlToken}
and serves until SIGTERM, SIGINT or the end of standard input.
  --data DIR             where accounts and documents are kept (required)
  --port N               the port, 0 for any free one (default 0)
  --host ADDRESS         the address to listen on (default 127.0.0.1)
  --control              also serve the test control routes
  --control-token TOKEN  the control routes' token (default: a random one)
  --no-stdin-exit        keep serving when standard input ends
  --seed                 create a developer account and print it as "seeded"
  -h, --help             print this help and exit
`;

if (process.argv.slice(2).some((a) => a === '--help' || a === '-h')) {
  process.stdout.write(USAGE);
  process.exit(0);
}

function parseArgs(argv) {
  const args = { port: 0, host: '127.0.0.1', data: null, control: false, stdinExit: true, seed: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') args.port = Number(value());
    else if (a === '--host') args.host = value();
    else if (a === '--data') args.data = value();
    else if (a === '--control') args.control = true;
    else if (a === '--control-token') args.controlToken = value();
    else if (a === '--no-stdin-exit') args.stdinExit = false;
    else if (a === '--seed') args.seed = true;
    else throw new Error(`unknown option ${a}`);
  }
  if (!args.data) throw new Error('--data DIR is required');
  if (!Number.isInteger(args.port) || args.port < 0 || args.port > 65535) throw new Error('--port must be 0 to 65535');
  return args;
}

let args;
try {
  args = parseArgs(process.argv.slice(2));
} catch (err) {
  console.error(`collab-server: ${err.message}`);
  process.exit(2);
}

let server;
try {
  server = await startServer({ dataDir: args.data, port: args.port, host: args.host, control: args.control, controlToken: args.controlToken });
} catch (err) {
  console.error(`collab-server: ${err.message}`);
  process.exit(1);
}

const line = { url: server.url, controlToken: server.controlToken };
if (args.seed) line.seeded = server.app.model.seedDeveloper();
process.stdout.write(JSON.stringify(line) + '\n');

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  await server.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (args.stdinExit) {
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.resume();
}
