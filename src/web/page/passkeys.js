// Passkeys on the page: the `passkey` commands, whether WebAuthn can be used where the
// page runs, and the browser's WebAuthn calls for registering a passkey and for signing
// an SSH login with it. Only public material and signatures ever leave the browser.

export const PASSKEY_USAGE = 'Usage: passkey add [NAME] | passkey list | passkey remove NAME';
export const TOUCH_TEXT = "[velmora] touch your security key or confirm with your device's passkey ";
export const TOUCH_HINT = '(Ctrl+C to use the password)';
export const WORKING_TEXT = '[velmora] passkey... ';
export const WORKING_HINT = '(Ctrl+C to cancel)';
export const ACTIONS = ['add', 'list', 'remove'];
// The time the person has for one touch, in milliseconds.
export const PASSKEY_TIMEOUT_MS = 60000;
const NAME_PATTERN = /^[A-Za-z0-9._@+-]{1,64}$/;

// The command on a line: null when the line is not a passkey command, else
// { action, name } or { error } with the usage text.
export function parsePasskeyCommand(line) {
  const words = String(line || '').trim().split(/\s+/);
  if (words[0].toLowerCase() !== 'passkey') return null;
  const action = (words[1] || '').toLowerCase();
  const name = words[2] || '';
  if (words.length > 3 || !ACTIONS.includes(action)) return { error: PASSKEY_USAGE };
  if (action === 'list' && name) return { error: PASSKEY_USAGE };
  if (action === 'remove' && !name) return { error: PASSKEY_USAGE };
  if (name && !NAME_PATTERN.test(name)) {
    return { error: 'passkey: a name is 1 to 64 letters, digits and . _ - @ +' };
  }
  return { action, name };
}

// '' when passkeys can be used where the page runs; otherwise why not, in one line.
export function passkeyUnavailable(win) {
  if (!win.isSecureContext) {
    return 'passkeys are not available here: the page must be served over HTTPS (or from localhost)';
  }
  if (typeof win.PublicKeyCredential !== 'function' || !win.navigator || !win.navigator.credentials) {
    return 'passkeys are not available in this browser';
  }
  const host = (win.location && win.location.hostname) || '';
  if (/^[0-9.]+$/.test(host) || host.includes(':') || host.startsWith('[')) {
    return 'passkeys are not available here: the page is reached by an IP address, and passkeys need a host name';
  }
  if (win.origin === 'null') {
    return "passkeys are not available here: the terminal's frame is sandboxed without allow-same-origin";
  }
  const policy = win.document && win.document.featurePolicy;
  if (policy && typeof policy.allowsFeature === 'function') {
    for (const feature of ['publickey-credentials-get', 'publickey-credentials-create']) {
      if (!policy.allowsFeature(feature)) {
        return `passkeys are not available here: the terminal's frame does not allow ${feature}`;
      }
    }
  }
  return '';
}

export function toBase64Url(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let text = '';
  for (const b of view) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function fromBase64Url(text) {
  const plain = String(text).replace(/-/g, '+').replace(/_/g, '/');
  const bytes = atob(plain + '='.repeat((4 - (plain.length % 4)) % 4));
  return Uint8Array.from(bytes, (c) => c.charCodeAt(0));
}

// The COSE public key inside a registration's authenticator data: after the RP id hash,
// flags and counter (37 bytes), the AAGUID (16) and the credential id with its length.
// Whatever the authenticator put after the key (its extensions) comes along; the service
// reads the key alone.
export function coseKeyOf(authenticatorData) {
  const data = new Uint8Array(authenticatorData);
  if (data.length < 55 || (data[32] & 0x40) === 0) throw new Error('the authenticator gave no public key');
  const idLength = (data[53] << 8) | data[54];
  const start = 55 + idLength;
  if (data.length <= start) throw new Error('the authenticator gave no public key');
  return data.slice(start);
}

// Registers a passkey for this site: ES256, discoverable, user verification preferred.
export async function createPasskey(win, name, signal) {
  const crypto = win.crypto;
  const rpId = win.location.hostname;
  const credential = await win.navigator.credentials.create({
    publicKey: {
      rp: { id: rpId, name: 'SSH terminal' },
      user: {
        id: crypto.getRandomValues(new Uint8Array(16)),
        name: name || 'ssh',
        displayName: name ? `SSH: ${name}` : 'SSH',
      },
      // Nothing is attested to the service: the person adds the key to their server themselves.
      challenge: crypto.getRandomValues(new Uint8Array(32)),
      pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
      authenticatorSelection: { residentKey: 'required', requireResidentKey: true, userVerification: 'preferred' },
      attestation: 'none',
      timeout: PASSKEY_TIMEOUT_MS,
    },
    signal,
  });
  const response = credential.response;
  if (typeof response.getPublicKeyAlgorithm === 'function' && response.getPublicKeyAlgorithm() !== -7) {
    throw new Error('the authenticator made a key SSH cannot use (only ES256 works)');
  }
  return {
    credentialId: toBase64Url(credential.rawId),
    rpId,
    publicKey: toBase64Url(coseKeyOf(response.getAuthenticatorData())),
  };
}

// Signs the service's challenge (the SSH login's data to sign) with the named passkey.
export async function signWithPasskey(win, request, signal) {
  const credential = await win.navigator.credentials.get({
    publicKey: {
      challenge: fromBase64Url(request.challenge),
      rpId: request.rpId,
      allowCredentials: [{ type: 'public-key', id: fromBase64Url(request.credentialId) }],
      userVerification: 'preferred',
      timeout: PASSKEY_TIMEOUT_MS,
    },
    signal,
  });
  const response = credential.response;
  return {
    credentialId: toBase64Url(credential.rawId),
    authenticatorData: toBase64Url(response.authenticatorData),
    clientDataJSON: toBase64Url(response.clientDataJSON),
    signature: toBase64Url(response.signature),
  };
}

// Runs one passkey command on a WebSocket of its own: sends `message` once the socket
// opens and resolves with the service's one answer (an `error` message included). Tries
// the next URL when a socket closes before it opened. `cancel` closes it.
export function passkeyExchange(openSocket, urls, message) {
  let socket = null;
  let settled = false;
  let resolveAnswer;
  const answer = new Promise((resolve) => {
    resolveAnswer = resolve;
  });
  const settle = (value) => {
    if (settled) return;
    settled = true;
    resolveAnswer(value);
    try {
      socket?.close();
    } catch (e) {
      // Closed already.
    }
  };
  const attempt = (index) => {
    if (index >= urls.length) {
      settle({ type: 'error', error: 'passkey: the service cannot be reached' });
      return;
    }
    let opened = false;
    try {
      socket = openSocket(urls[index]);
    } catch (e) {
      attempt(index + 1);
      return;
    }
    const mine = socket;
    mine.addEventListener('open', () => {
      opened = true;
      mine.send(JSON.stringify(message));
    });
    mine.addEventListener('message', (event) => {
      let parsed = null;
      try {
        parsed = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (parsed && typeof parsed.type === 'string') settle(parsed);
    });
    mine.addEventListener('close', () => {
      if (settled) return;
      if (!opened) attempt(index + 1);
      else settle({ type: 'error', error: 'passkey: the connection closed before an answer' });
    });
  };
  attempt(0);
  return { answer, cancel: () => settle({ type: 'cancelled' }) };
}
