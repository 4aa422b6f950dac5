import test from 'node:test';
import assert from 'node:assert/strict';
import {
  PASSKEY_USAGE,
  coseKeyOf,
  fromBase64Url,
  parsePasskeyCommand,
  passkeyExchange,
  passkeyUnavailable,
  toBase64Url,
} from '../../../src/web/page/passkeys.js';

test('passkey commands are parsed; other lines are not passkey commands', () => {
  const cases = [
    ['passkey add', { action: 'add', name: '' }],
    ['  PASSKEY Add laptop ', { action: 'add', name: 'laptop' }],
    ['passkey list', { action: 'list', name: '' }],
    ['passkey remove phone-2', { action: 'remove', name: 'phone-2' }],
    ['passkey', { error: PASSKEY_USAGE }],
    ['passkey remove', { error: PASSKEY_USAGE }],
    ['passkey list x', { error: PASSKEY_USAGE }],
    ['passkey add a b', { error: PASSKEY_USAGE }],
    ['passkey delete x', { error: PASSKEY_USAGE }],
    ['ssh root@h', null],
    ['passkeys list', null],
  ];
  for (const [line, want] of cases) assert.deepEqual(parsePasskeyCommand(line), want, line);
  assert.match(parsePasskeyCommand('passkey add my<key>').error, /name is 1 to 64/);
});

test('base64url round trip and the COSE key taken out of registration data', () => {
  const bytes = Uint8Array.from([0, 1, 250, 251, 252, 253, 254, 255]);
  assert.equal(toBase64Url(bytes), 'AAH6-_z9_v8');
  assert.deepEqual(fromBase64Url('AAH6-_z9_v8'), bytes);
  // RP id hash, flags with AT, counter, AAGUID, id length 3, id, then the key.
  const data = new Uint8Array(37 + 16 + 2 + 3 + 4);
  data[32] = 0x45;
  data[54] = 3;
  data.set([0xa5, 1, 2, 3], 58);
  assert.deepEqual(coseKeyOf(data), Uint8Array.from([0xa5, 1, 2, 3]));
  const noKey = new Uint8Array(37);
  noKey[32] = 0x05;
  assert.throws(() => coseKeyOf(noKey), /no public key/);
});

test('passkeys are said to be unavailable outside a secure context, in an opaque frame and without permission', () => {
  const window = (over = {}) => ({
    isSecureContext: true,
    PublicKeyCredential: function PublicKeyCredential() {},
    navigator: { credentials: {} },
    origin: 'https://panel.example',
    location: { hostname: 'panel.example' },
    document: { featurePolicy: { allowsFeature: () => true } },
    ...over,
  });
  assert.equal(passkeyUnavailable(window()), '');
  assert.match(passkeyUnavailable(window({ isSecureContext: false })), /HTTPS/);
  assert.match(passkeyUnavailable(window({ PublicKeyCredential: undefined })), /this browser/);
  assert.match(passkeyUnavailable(window({ origin: 'null' })), /allow-same-origin/);
  assert.match(passkeyUnavailable(window({ location: { hostname: '127.0.0.1' } })), /IP address/);
  assert.match(passkeyUnavailable(window({ location: { hostname: '[::1]' } })), /IP address/);
  const noGet = window({ document: { featurePolicy: { allowsFeature: (f) => f !== 'publickey-credentials-get' } } });
  assert.match(passkeyUnavailable(noGet), /does not allow publickey-credentials-get/);
});

test('a passkey command runs on a socket of its own: the next URL when one fails, one answer, then closed', async () => {
  const opened = [];
  const socketFor = (url) => {
    const socket = {
      url,
      listeners: {},
      sent: [],
      closed: false,
      addEventListener(type, fn) {
        (this.listeners[type] ||= []).push(fn);
      },
      emit(type, event = {}) {
        for (const fn of this.listeners[type] || []) fn(event);
      },
      send(text) {
        this.sent.push(JSON.parse(text));
      },
      close() {
        this.closed = true;
      },
    };
    opened.push(socket);
    return socket;
  };
  const exchange = passkeyExchange(socketFor, ['ws://a', 'ws://b'], { type: 'passkey-list' });
  opened[0].emit('close');
  assert.equal(opened.length, 2);
  opened[1].emit('open');
  assert.deepEqual(opened[1].sent, [{ type: 'passkey-list' }]);
  opened[1].emit('message', { data: 'not json' });
  opened[1].emit('message', { data: JSON.stringify({ type: 'passkeys', passkeys: [] }) });
  assert.deepEqual(await exchange.answer, { type: 'passkeys', passkeys: [] });
  assert.ok(opened[1].closed);

  const unreachable = passkeyExchange(socketFor, ['ws://c'], { type: 'passkey-list' });
  opened[2].emit('close');
  assert.match((await unreachable.answer).error, /cannot be reached/);
});
