// Boot values and the parameters that survive a reload.
//
// The service writes the token and the fallback endpoint into a JSON data block;
// everything the page must keep across a reload (the frame has an opaque origin
// and no usable storage) lives in the page's own URL fragment.

export const SESSION_ID_PATTERN = /^[A-Za-z0-9._:-]{8,128}$/;
export const WS_PATH = '/tesslin/ws';

// { token, wsFallback } from the JSON text of the boot block; empty strings for
// anything missing or malformed.
export function parseBootValues(jsonText) {
  let values = {};
  try {
    values = JSON.parse(String(jsonText || '')) || {};
  } catch (e) {
    values = {};
  }
  const text = (v) => (typeof v === 'string' ? v : '');
  return { token: text(values.token), wsFallback: text(values.wsFallback) };
}

// { sid, rt, fresh } from the fragment (and rt from the query too, where the
// token-refresh reload puts it).
export function readBootParams(hash, search) {
  try {
    const fragment = new URLSearchParams(String(hash || '').replace(/^#/, ''));
    const query = new URLSearchParams(String(search || '').replace(/^\?/, ''));
    const sid = (fragment.get('sid') || '').trim();
    return {
      sid: SESSION_ID_PATTERN.test(sid) ? sid : '',
      rt: fragment.get('rt') === '1' || query.get('rt') === '1',
      fresh: fragment.get('fresh') === '1',
    };
  } catch (e) {
    return { sid: '', rt: false, fresh: false };
  }
}

// The fragment ('#...') that stores the given parameters.
export function fragmentOf(params) {
  const parts = [];
  if (params.sid) parts.push('sid=' + encodeURIComponent(params.sid));
  if (params.rt) parts.push('rt=1');
  if (params.fresh) parts.push('fresh=1');
  return '#' + parts.join('&');
}

export function newSessionId(cryptoObject) {
  if (cryptoObject && typeof cryptoObject.randomUUID === 'function') return cryptoObject.randomUUID();
  return 'session-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);
}

// What a proxy in front of several instances routes a session's WebSockets by, so
// that they all reach the instance that holds the session: the 32-bit FNV-1a hash
// of the session id, as 8 hexadecimal digits. The id itself is what re-attaches to
// the live session, and URLs end up in access logs, so it stays out of them; the
// hash cannot be turned back into an id that the page made.
export function routeKey(sid) {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(String(sid))) {
    hash = Math.imul(hash ^ byte, 0x01000193);
  }
  return (hash >>> 0).toString(16).padStart(8, '0');
}

// The WebSocket URLs to try in order: the page's own host, then the fallback
// endpoint when it is an absolute URL that differs. Both carry the token and
// the session's route key in the query.
export function wsURLs(location, token, fallback, sid) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const query = '?token=' + encodeURIComponent(token) + (sid ? '&route=' + routeKey(sid) : '');
  const primary = scheme + '://' + location.host + WS_PATH + query;
  const urls = [primary];
  const text = String(fallback || '').trim();
  if (text !== '') {
    try {
      const url = new URL(text);
      if (location.protocol === 'https:' && url.protocol === 'ws:') url.protocol = 'wss:';
      const second = url.toString() + query;
      if (second !== primary) urls.push(second);
    } catch (e) {
      // Not an absolute URL: only the primary endpoint is used.
    }
  }
  return urls;
}

// The URL of the one-time reload that fetches a fresh token through the panel.
export function refreshURL(href, params, now) {
  const url = new URL(href);
  url.searchParams.set('rt', '1');
  url.searchParams.set('rtc', String(now));
  url.hash = params.sid ? fragmentOf({ sid: params.sid, fresh: params.fresh }) : '';
  return url.toString();
}
