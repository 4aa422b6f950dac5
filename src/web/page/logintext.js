// What the login shows of the server before and during authentication: its banner, the
// questions of its rounds, and the page's own lines around them. The server's texts are
// untrusted: control characters and escape sequences are written as visible text, never
// interpreted, and each text is cut at a bound with the cut marked.

export const KEY_HINT = '[velmora] a private key can also be pasted here, or a key file dropped onto the terminal';
export const ONLY_KEYS_HINT =
  '[velmora] this server accepts only public keys: paste a private key here, or drop a key file onto the terminal';
export const KEY_LINE = 'Password: (private key)';
export const NOT_A_KEY = '[velmora] the dropped file is not a private key';
export const KEY_TOO_LARGE = '[velmora] the private key is larger than 16 KiB';
export const MAX_KEY_BYTES = 16 * 1024;
export const MAX_BANNER_CHARS = 8 * 1024;
export const MAX_TEXT_CHARS = 1024;
const CUT = ' [...]';

export function newHostKeyLine(fingerprint) {
  return `[velmora] first connection to this server: its host key ${fingerprint} is now pinned`;
}

// A private key as ssh-keygen and OpenSSL write them: OpenSSH, PEM RSA and EC, PKCS#8.
export function looksLikePrivateKey(text) {
  return /-----BEGIN (OPENSSH |RSA |EC |ENCRYPTED )?PRIVATE KEY-----[\s\S]*-----END (OPENSSH |RSA |EC |ENCRYPTED )?PRIVATE KEY-----/.test(
    String(text),
  );
}

// One character as visible text: C0 controls in caret form (ESC is ^[), DEL as ^?, C1
// controls and the bidirectional overrides as <U+XXXX>.
function visibleChar(c) {
  const code = c.codePointAt(0);
  if (code < 0x20) return '^' + String.fromCharCode(code + 0x40);
  if (code === 0x7f) return '^?';
  if ((code >= 0x80 && code <= 0x9f) || (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069)) {
    return `<U+${code.toString(16).toUpperCase().padStart(4, '0')}>`;
  }
  return c;
}

// The lines of a server's text, ready to write: cut at `max` characters (the cut marked),
// split at line feeds (CR LF and a lone CR count as one), tabs as spaces, every other
// control character visible.
export function visibleLines(text, max = MAX_TEXT_CHARS) {
  let s = String(text);
  let cut = false;
  if (s.length > max) {
    s = s.slice(0, max);
    cut = true;
  }
  const lines = s
    .replace(/\r\n?/g, '\n')
    .split('\n')
    .map((line) => Array.from(line.replace(/\t/g, '    '), visibleChar).join(''));
  if (cut) lines[lines.length - 1] += CUT;
  return lines;
}

// A prompt's text as the lines above its answer and the prompt on the answer's line.
export function promptParts(text) {
  const lines = visibleLines(text);
  const prompt = lines.pop();
  return { lines, prompt };
}

// The lines the page writes when the server is known, before the password line.
export function offerLines(offer) {
  const out = [];
  if (offer.banner) {
    const lines = visibleLines(offer.banner, MAX_BANNER_CHARS);
    while (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
    out.push(...lines);
  }
  if (offer.newHostKey) out.push(newHostKeyLine(visibleLines(offer.newHostKey)[0]));
  // With passkeys to offer there is no password line, and no hint for it.
  if (offer.passkeys && offer.passkeys.length > 0) return out;
  const methods = offer.methods || [];
  const accepts = (m) => methods.includes(m);
  if (methods.length > 0 && accepts('publickey') && !accepts('password') && !accepts('keyboard-interactive')) {
    out.push(ONLY_KEYS_HINT);
  } else if (methods.length === 0 || accepts('publickey')) {
    out.push(KEY_HINT);
  }
  return out;
}

// The lines of a round before its first prompt: its name and instruction.
export function roundLines(round) {
  const out = [];
  for (const text of [round.name, round.instruction]) {
    if (!text) continue;
    const lines = visibleLines(text);
    while (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
    out.push(...lines);
  }
  return out;
}
