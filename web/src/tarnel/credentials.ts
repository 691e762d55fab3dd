// Credential screening of chat content: token forms of common services and
// private key blocks. Used on history, model answers and streaming text.
export const REDACTED = '[Anmeldedaten entfernt]';

const B = '(?<![A-Za-z0-9_-])';
const PEM = '-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----';
const forms = (n: { openai: number; slack: number; gh: number }) => [
  `${B}sk-(?:or-v1-|proj-)?[A-Za-z0-9_-]{${n.openai},}`,
  `${B}xox[abps]-[A-Za-z0-9-]{${n.slack},}`,
  `${B}ghp_[A-Za-z0-9]{${n.gh},}`,
  `${B}github_pat_[A-Za-z0-9_]{${n.gh},}`,
];
const FULL = new RegExp([...forms({ openai: 24, slack: 24, gh: 30 }), `${B}AKIA[A-Z0-9]{16}`, PEM].join('|'));
const PREFIX = new RegExp([`${B}sk-`, `${B}xox[abps]-`, `${B}ghp_`, `${B}github_pat_`, `${B}AKIA[A-Z0-9]{4}`, '-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY'].join('|'));
const REDACT = new RegExp(
  [`${PEM}[\\s\\S]*?(?:-----END (?:RSA |EC |OPENSSH )?PRIVATE KEY-----|$)`, ...forms({ openai: 20, slack: 20, gh: 20 }), `${B}AKIA[A-Z0-9]{16}`].join('|'),
  'g',
);

/** Longer than any prefix form above plus the character before it. */
export const PREFIX_REACH = 48;

export const containsCredentials = (text: string) => FULL.test(text);
/** The shorter test for streaming text: does it start to hold a credential? */
export const startsCredentials = (text: string) => PREFIX.test(text);

export function redact(text: string): string {
  // eslint-disable-next-line no-control-regex
  return text.replace(REDACT, REDACTED).replace(/[\u0000-\u001f\u007f]/g, ' ').slice(0, 500);
}
