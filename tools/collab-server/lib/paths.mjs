// Project file paths as the sync rules admit them, and their NFC key.
const encoder = new TextEncoder();
const bytes = (s) => encoder.encode(s).length;

const EXCLUDED = new Set([
  'node_modules', 'vendor', 'bower_components', 'pods', 'carthage', 'site-packages', '__pycache__',
  'venv', 'target', 'dist', 'build', 'coverage', 'out', 'bin', 'obj', '.git', '.svn', '.hg', '.next',
  '.nuxt', '.gradle', '.m2', '.cargo', '.npm', '.yarn', '.pnpm-store', '.pytest_cache', '.tox',
  'secret', 'secrets', 'credential', 'credentials', 'password', 'passwords', 'tokens', 'api-keys', 'keys',
]);
const KEY_EXTENSIONS = ['.pem', '.key', '.p12', '.pfx', '.p7b', '.p7c', '.jks', '.keystore', '.kdbx', '.asc', '.gpg', '.pgp'];
const DEVICE = /^(?:con|prn|aux|nul|com[1-9¹²³]|lpt[1-9¹²³])(?:[ .].*)?$/i;
const SOURCE = /^access-token\.(?:c|cc|cpp|cxx|h|hh|hpp|hxx|cs|go|java|js|jsx|kt|m|mm|php|py|rb|rs|scala|sh|sql|swift|ts|tsx|vue)$/i;
const SECRET = /(?:^|[^a-z0-9])(?:secrets?|credentials?|passwords?|passwds?|tokens?|api[-_]?keys?|private[-_]?keys?|key)(?:$|[^a-z0-9])/i;
// eslint-disable-next-line no-control-regex
const CONTROL_OR_RESERVED = /[\u0000-\u001f\u007f-\u009f"*:<>?\\|]/;

function segmentExcluded(segment) {
  const n = bytes(segment);
  if (n === 0 || n > 255 || segment.startsWith('.') || /[ .]$/.test(segment)) return true;
  if (CONTROL_OR_RESERVED.test(segment) || DEVICE.test(segment)) return true;
  const lower = segment.toLowerCase();
  if (EXCLUDED.has(lower)) return true;
  if (bytes(lower) > 3 && KEY_EXTENSIONS.some((ext) => lower.endsWith(ext))) return true;
  if (SOURCE.test(segment)) return false;
  return SECRET.test(segment);
}

// Returns null when the path may be synced, else the reason.
export function checkSyncPath(path) {
  if (typeof path !== 'string' || path === '') return 'Project file path is excluded';
  if (bytes(path) > 1024 || path.split('/').some((s) => bytes(s) > 255)) return 'Project file path is too long';
  if (path.startsWith('/') || path.includes('\\')) return 'Project file path is excluded';
  for (const segment of path.split('/')) {
    if (segment === '.' || segment === '..' || segmentExcluded(segment)) return 'Project file path is excluded';
  }
  return null;
}

// The canonical spelling (NFC per segment), or {error}.
export function normalizeSyncPath(path) {
  const refused = checkSyncPath(path);
  if (refused) return { error: refused };
  const key = path.split('/').map((s) => s.normalize('NFC')).join('/');
  if (bytes(key) > 1024) return { error: 'Project path is too long after normalization' };
  return { key };
}
