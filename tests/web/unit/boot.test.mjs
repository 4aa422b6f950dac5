import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page.mjs';

const base = 'https://terminal.test/launch?token=abc';
const valid8 = 'abcd-_.:';
const valid128 = 'a'.repeat(128);

test('readBootParams reads sid and fresh from the fragment and rt from either part', async (t) => {
  const cases = [
    { url: `${base}#sid=${valid8}`, want: { sid: valid8, rt: false, fresh: false } },
    { url: `${base}#sid=${valid128}`, want: { sid: valid128, rt: false, fresh: false } },
    { url: `${base}#sid=abc`, want: { sid: '', rt: false, fresh: false } },
    { url: `${base}#sid=${'a'.repeat(129)}`, want: { sid: '', rt: false, fresh: false } },
    { url: `${base}#sid=abcd%20efgh`, want: { sid: '', rt: false, fresh: false } },
    { url: `${base}#sid=abcd%2Fefgh`, want: { sid: '', rt: false, fresh: false } },
    { url: `${base}#sid=%20${valid8}%20`, want: { sid: valid8, rt: false, fresh: false } },
    { url: `${base}&sid=${valid8}`, want: { sid: '', rt: false, fresh: false } },
    { url: `${base}&rt=1`, want: { sid: '', rt: true, fresh: false } },
    { url: `${base}#rt=1`, want: { sid: '', rt: true, fresh: false } },
    { url: `${base}#rt=true`, want: { sid: '', rt: false, fresh: false } },
    { url: `${base}&fresh=1`, want: { sid: '', rt: false, fresh: false } },
    { url: `${base}#sid=${valid8}&fresh=1&rt=1`, want: { sid: valid8, rt: true, fresh: true } },
  ];
  for (const c of cases) {
    await t.test(c.url.slice(base.length), () => {
      const page = loadPage({ url: c.url });
      assert.deepEqual(page.call('readBootParams'), c.want);
      assert.deepEqual(page.get('BOOT_PARAMS'), c.want);
    });
  }
});

test('the session id is the sid from the fragment, else an ephemeral id', () => {
  assert.equal(loadPage({ url: `${base}#sid=${valid8}` }).get('TERMINAL_SESSION_ID'), valid8);
  assert.equal(loadPage({ url: `${base}#sid=abc` }).get('TERMINAL_SESSION_ID'), '123e4567-e89b-42d3-a456-426614174000');
  const fallback = loadPage({ randomUUID: false });
  const id = fallback.get('TERMINAL_SESSION_ID');
  assert.match(id, /^session-[0-9a-z]+-[0-9a-z]+$/);
  assert.match(id, /^[A-Za-z0-9._:-]{8,128}$/);
  assert.notEqual(fallback.call('newEphemeralSessionId'), fallback.call('newEphemeralSessionId'));
});

test('writeBootParams replaces the fragment with the merged parameters', () => {
  const page = loadPage({ url: `${base}&rt=1#sid=${valid8}&rt=1&fresh=1` });
  page.call('writeBootParams', { rt: false, fresh: false });
  assert.equal(page.location.hash, `#sid=${encodeURIComponent(valid8)}`);
  assert.equal(page.location.search, '?token=abc&rt=1');
  page.call('writeBootParams', { fresh: true });
  // rt still comes from the query string, so it is written too.
  assert.equal(page.location.hash, `#sid=${encodeURIComponent(valid8)}&rt=1&fresh=1`);
  const empty = loadPage({ url: base });
  empty.call('writeBootParams', {});
  assert.equal(empty.location.href, `${base}#`);
});

test('estimateSize keeps 80 by 24 in a tiny frame and grows with the element', () => {
  assert.deepEqual(loadPage({ width: 300, height: 200 }).call('estimateSize'), { cols: 80, rows: 24 });
  assert.deepEqual(loadPage({ width: 0, height: 0, innerWidth: 300, innerHeight: 200 }).call('estimateSize'), {
    cols: 80,
    rows: 24,
  });
  assert.deepEqual(loadPage({ width: 1024, height: 600 }).call('estimateSize'), { cols: 119, rows: 32 });
  assert.deepEqual(loadPage({ width: 0, height: 0, innerWidth: 0, innerHeight: 0 }).call('estimateSize'), {
    cols: 140,
    rows: 37,
  });
});

test('load sizes the screen, focuses the terminal and shows the prompt', () => {
  const page = loadPage({ width: 1024, height: 600 });
  page.load();
  assert.deepEqual([page.get('termCols'), page.get('termRows'), page.get('viewport.length')], [119, 32, 32]);
  assert.equal(page.element.focused, 1);
  assert.equal(page.html(), 'root@velmora:~# <span class="cursor"> </span>');
  assert.equal(page.sockets.length, 0);
});

test('the live signal goes to the parent only when framed', () => {
  const framed = loadPage({ framed: true });
  framed.call('setTerminalLive', 1);
  framed.call('setTerminalLive', '');
  assert.deepEqual(framed.posted, [
    { message: { type: 'velmora-tesslin-live', live: true }, origin: '*' },
    { message: { type: 'velmora-tesslin-live', live: false }, origin: '*' },
  ]);
  const top = loadPage();
  top.call('setTerminalLive', true);
  assert.deepEqual(top.posted, []);
});

test('close messages are accepted only from the parent window of a framed page', () => {
  const run = (options, data, fromParent) => {
    const page = loadPage(options);
    page.load();
    page.type('typed');
    page.postFromParent(data, fromParent);
    return page;
  };
  const close = { type: 'velmora-tesslin-close' };
  assert.equal(run({ framed: true }, close, true).get('commandBuffer'), '');
  assert.equal(run({ framed: true }, close, false).get('commandBuffer'), 'typed');
  assert.equal(run({ framed: true }, { type: 'other' }, true).get('commandBuffer'), 'typed');
  assert.equal(run({ framed: true }, 'velmora-tesslin-close', true).get('commandBuffer'), 'typed');
  assert.equal(run({}, close, true).get('commandBuffer'), 'typed');
});

test('the template holds its placeholders where the service fills them', async () => {
  const { default: fs } = await import('node:fs');
  const { pagePath } = await import('./page.mjs');
  const html = fs.readFileSync(pagePath, 'utf8');
  const count = (needle) => html.split(needle).length - 1;
  assert.equal(count('__CSP_NONCE__'), 2);
  assert.equal(count('<style nonce="__CSP_NONCE__">'), 1);
  assert.equal(count('<script nonce="__CSP_NONCE__">'), 1);
  assert.equal(count("const TOKEN = '__TOKEN__';"), 1);
  assert.equal(count('__TOKEN__'), 1);
  assert.equal(count("const WS_FALLBACK = '__WS_FALLBACK__';"), 1);
  assert.equal(count('__WS_FALLBACK__'), 1);
  assert.equal(count('__USER__'), 0);
  assert.equal(count('<script'), 1);
  assert.equal(count('<style'), 1);
  // Nothing that the CSP would refuse: no inline handlers, styles or eval.
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  assert.doesNotMatch(html, /\sstyle\s*=/i);
  assert.doesNotMatch(html, /\beval\s*\(|new Function|setAttribute\(\s*['"]style/);
  assert.match(html, /<div id="terminal" tabindex="0" role="application" aria-label="SSH terminal"><\/div>/);
});
