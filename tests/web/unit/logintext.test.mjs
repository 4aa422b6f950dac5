import test from 'node:test';
import assert from 'node:assert/strict';
import {
  KEY_HINT,
  ONLY_KEYS_HINT,
  looksLikePrivateKey,
  offerLines,
  promptParts,
  roundLines,
  visibleLines,
} from '../../../src/web/page/logintext.js';

test("a server's texts are written as visible text, never as terminal controls", () => {
  const cases = [
    ['plain', ['plain']],
    ['two\r\nlines\rhere\n', ['two', 'lines', 'here', '']],
    ['\x1b[2J\x1b]0;title\x07', ['^[[2J^[]0;title^G']],
    ['del\x7f c1\u009b[31m bidi\u202e', ['del^? c1<U+009B>[31m bidi<U+202E>']],
    ['tab\there', ['tab    here']],
  ];
  for (const [text, lines] of cases) assert.deepEqual(visibleLines(text), lines, JSON.stringify(text));
  for (const line of visibleLines('\x00\x1b\x9b'.repeat(50))) assert.doesNotMatch(line, /[\x00-\x1f\x7f-\x9f]/);
  const long = visibleLines('x'.repeat(5000));
  assert.equal(long.length, 1);
  assert.equal(long[0], 'x'.repeat(1024) + ' [...]', 'cut at the bound, the cut marked');
});

test('a prompt keeps its last line on the answer line', () => {
  assert.deepEqual(promptParts('You are required to change your password.\nCurrent password: '), {
    lines: ['You are required to change your password.'],
    prompt: 'Current password: ',
  });
  assert.deepEqual(promptParts('Code: '), { lines: [], prompt: 'Code: ' });
  assert.deepEqual(roundLines({ name: 'login', instruction: 'line one\nline two\n', prompts: [] }), [
    'login',
    'line one',
    'line two',
  ]);
});

test('before the password line: the banner, a newly pinned key, and the hint that fits the server', () => {
  assert.deepEqual(offerLines({ methods: ['publickey', 'password'], banner: 'Authorised use only.\n\n', newHostKey: '' }), [
    'Authorised use only.',
    KEY_HINT,
  ]);
  assert.deepEqual(offerLines({ methods: ['publickey'], banner: '', newHostKey: 'ssh-ed25519:SHA256:abc=' }), [
    '[velmora] first connection to this server: its host key ssh-ed25519:SHA256:abc= is now pinned',
    ONLY_KEYS_HINT,
  ]);
  assert.deepEqual(offerLines({ methods: ['password'], banner: '', newHostKey: '' }), []);
  // Passkeys come first: no password line follows, and no hint for one.
  assert.deepEqual(offerLines({ methods: ['publickey'], banner: 'Hi', newHostKey: '', passkeys: ['laptop'] }), ['Hi']);
});

test('private keys are recognised as ssh-keygen and OpenSSL write them, and nothing else is', () => {
  for (const kind of ['OPENSSH PRIVATE KEY', 'RSA PRIVATE KEY', 'EC PRIVATE KEY', 'PRIVATE KEY', 'ENCRYPTED PRIVATE KEY']) {
    assert.ok(looksLikePrivateKey(`-----BEGIN ${kind}-----\nAAAA\n-----END ${kind}-----\n`), kind);
  }
  assert.ok(!looksLikePrivateKey('-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----'));
  assert.ok(!looksLikePrivateKey('my password'));
  assert.ok(!looksLikePrivateKey('-----BEGIN OPENSSH PRIVATE KEY-----'), 'a key needs its end line');
});
