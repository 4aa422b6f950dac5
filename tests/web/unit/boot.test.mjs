import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  parseBootValues,
  readBootParams,
  fragmentOf,
  newSessionId,
  wsURLs,
  routeKey,
  refreshURL,
} from '../../../src/web/page/boot.js';

const valid8 = 'abcd-_.:';
const valid128 = 'a'.repeat(128);

test('readBootParams reads sid and fresh from the fragment and rt from either part', () => {
  const cases = [
    { hash: `#sid=${valid8}`, want: { sid: valid8, rt: false, fresh: false } },
    { hash: `#sid=${valid128}`, want: { sid: valid128, rt: false, fresh: false } },
    { hash: '#sid=abc', want: { sid: '', rt: false, fresh: false } },
    { hash: `#sid=${'a'.repeat(129)}`, want: { sid: '', rt: false, fresh: false } },
    { hash: '#sid=abcd%20efgh', want: { sid: '', rt: false, fresh: false } },
    { hash: '#sid=abcd%2Fefgh', want: { sid: '', rt: false, fresh: false } },
    { hash: `#sid=%20${valid8}%20`, want: { sid: valid8, rt: false, fresh: false } },
    { search: `?token=a&sid=${valid8}`, want: { sid: '', rt: false, fresh: false } },
    { search: '?token=a&rt=1', want: { sid: '', rt: true, fresh: false } },
    { hash: '#rt=1', want: { sid: '', rt: true, fresh: false } },
    { hash: '#rt=true', want: { sid: '', rt: false, fresh: false } },
    { search: '?fresh=1', want: { sid: '', rt: false, fresh: false } },
    { hash: `#sid=${valid8}&fresh=1&rt=1`, want: { sid: valid8, rt: true, fresh: true } },
    { hash: '#%E0%A4%A', want: { sid: '', rt: false, fresh: false } },
  ];
  for (const c of cases) {
    assert.deepEqual(readBootParams(c.hash || '', c.search || '?token=a'), c.want, JSON.stringify(c));
  }
});

test('the fragment written back holds only what is set', () => {
  assert.equal(fragmentOf({ sid: valid8, rt: false, fresh: false }), `#sid=${encodeURIComponent(valid8)}`);
  assert.equal(fragmentOf({ sid: 'x y', rt: true, fresh: true }), '#sid=x%20y&rt=1&fresh=1');
  assert.equal(fragmentOf({ sid: '', rt: false, fresh: false }), '#');
  // What is written reads back the same.
  const params = { sid: valid8, rt: true, fresh: true };
  assert.deepEqual(readBootParams(fragmentOf(params), ''), params);
});

test('boot values come from the JSON block, and nothing else is trusted', () => {
  assert.deepEqual(parseBootValues('{"token":"a.b","wsFallback":"wss://h/ws"}'), { token: 'a.b', wsFallback: 'wss://h/ws' });
  assert.deepEqual(parseBootValues('{"token":"\\u003c/script\\u003e"}'), { token: '</script>', wsFallback: '' });
  for (const bad of ['', 'null', '[1]', '{"token":5}', '__BOOT_JSON__', '{']) {
    assert.deepEqual(parseBootValues(bad), { token: '', wsFallback: '' }, bad);
  }
});

test('a new session id is a UUID when the browser offers one, else still a valid id', () => {
  assert.equal(newSessionId({ randomUUID: () => '123e4567-e89b-42d3-a456-426614174000' }), '123e4567-e89b-42d3-a456-426614174000');
  const a = newSessionId(undefined);
  assert.match(a, /^session-[0-9a-z]+-[0-9a-z]+$/);
  assert.match(a, /^[A-Za-z0-9._:-]{8,128}$/);
  assert.notEqual(a, newSessionId({}));
});

test('the WebSocket URLs: own host first, then a differing fallback, both with token and route key', () => {
  const http = { protocol: 'http:', host: 'panel.test:8080' };
  const https = { protocol: 'https:', host: 'panel.test' };
  const route = (sid) => '&route=' + routeKey(sid);
  const cases = [
    [http, 't', '', 'sid-0001', ['ws://panel.test:8080/tesslin/ws?token=t' + route('sid-0001')]],
    [https, 'a b&c', '', 'x', ['wss://panel.test/tesslin/ws?token=a%20b%26c' + route('x')]],
    [https, 't', ' ws://other.test:9393/ws ', 'abcdefgh', [
      'wss://panel.test/tesslin/ws?token=t' + route('abcdefgh'),
      'wss://other.test:9393/ws?token=t' + route('abcdefgh'),
    ]],
    [http, 't', 'ws://other.test/ws', '', ['ws://panel.test:8080/tesslin/ws?token=t', 'ws://other.test/ws?token=t']],
    [http, 't', 'ws://panel.test:8080/tesslin/ws', 'abcdefgh', ['ws://panel.test:8080/tesslin/ws?token=t' + route('abcdefgh')]],
    [http, 't', 'not a url', 'abcdefgh', ['ws://panel.test:8080/tesslin/ws?token=t' + route('abcdefgh')]],
  ];
  for (const [location, token, fallback, sid, want] of cases) {
    const urls = wsURLs(location, token, fallback, sid);
    assert.deepEqual(urls, want, JSON.stringify([fallback, sid]));
    // The session id, which re-attaches to the live session, is in none of them.
    if (sid.length >= 8) for (const url of urls) assert.ok(!url.includes(sid), url);
  }
});

test('the route key is FNV-1a of the session id: fixed, 8 hex digits, and apart for near ids', () => {
  // FNV-1a 32-bit reference values.
  assert.equal(routeKey(''), '811c9dc5');
  assert.equal(routeKey('a'), 'e40c292c');
  assert.equal(routeKey('foobar'), 'bf9cf968');
  // The service computes the same keys (tests/server/sessionroute_test.cpp).
  assert.equal(routeKey('tab-12345678'), '1046b163');
  assert.equal(routeKey('123e4567-e89b-42d3-a456-426614174000'), '328d1d02');
  const id = '123e4567-e89b-42d3-a456-426614174000';
  assert.equal(routeKey(id), routeKey(id));
  assert.notEqual(routeKey(id), routeKey(id.slice(0, -1) + '1'));
  assert.match(routeKey(id), /^[0-9a-f]{8}$/);
});

test('the refresh reload marks rt, busts the cache and keeps sid and fresh in the fragment', () => {
  const href = 'https://panel.test/terminal?token=abc#sid=abcdefgh&fresh=1';
  assert.equal(
    refreshURL(href, { sid: 'abcdefgh', rt: true, fresh: true }, 42),
    'https://panel.test/terminal?token=abc&rt=1&rtc=42#sid=abcdefgh&fresh=1',
  );
  assert.equal(refreshURL('https://panel.test/t?rt=1&rtc=1', { sid: '', rt: true, fresh: false }, 7), 'https://panel.test/t?rt=1&rtc=7');
});

test('the template has one nonce per element and the boot block where the service fills them', () => {
  const template = fs.readFileSync(new URL('../../../src/web/terminal.html', import.meta.url), 'utf8');
  assert.equal(template.match(/__CSP_NONCE__/g).length, 2);
  assert.match(template, /<style nonce="__CSP_NONCE__">\/\*PAGE_STYLE\*\/<\/style>/);
  assert.match(template, /<script nonce="__CSP_NONCE__">\/\*PAGE_SCRIPT\*\/<\/script>/);
  assert.match(template, /<script type="application\/json" id="boot">__BOOT_JSON__<\/script>/);
  assert.match(template, /<div id="terminal" role="application" aria-label="SSH terminal"><\/div>/);
  assert.match(template, /<title>Velmora SSH Terminal<\/title>/);
});
