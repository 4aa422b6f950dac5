// Serves the terminal page template the way the service does: placeholders
// filled, a fresh nonce per response and the same Content-Security-Policy.
// Loopback only; used by the browser tests until they run against the service.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const templatePath = path.resolve(here, '../../../src/web/terminal.html');

function escapeHtml(text) {
  return String(text).replace(/[&'<>"]/g, (c) => ({ '&': '&amp;', "'": '&#39;', '<': '&lt;', '>': '&gt;', '"': '&#34;' })[c]);
}

export function contentSecurityPolicy(nonce) {
  return (
    `default-src 'self'; script-src 'self' 'nonce-${nonce}'; style-src 'self' 'nonce-${nonce}'; ` +
    `connect-src 'self'; img-src 'self' data:; frame-ancestors 'self';`
  );
}

// Extra routes: { '/path': (req, res) => ... }.
export function startPageServer({ fallback = '', routes = {} } = {}) {
  const template = fs.readFileSync(templatePath, 'utf8');
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (routes[url.pathname]) return routes[url.pathname](req, res);
    const token = (url.searchParams.get('token') || '').trim();
    if (!token) {
      res.writeHead(401, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
      res.end('invalid or expired terminal token\n');
      return;
    }
    const nonce = crypto.randomBytes(16).toString('base64');
    const body = template
      .replaceAll('__CSP_NONCE__', nonce)
      .replaceAll('__TOKEN__', escapeHtml(token))
      .replaceAll('__USER__', escapeHtml('user-1'))
      .replaceAll('__WS_FALLBACK__', escapeHtml(fallback));
    res.writeHead(200, {
      'Content-Type': 'text/html; charset=utf-8',
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
      'Referrer-Policy': 'no-referrer',
      'Content-Security-Policy': contentSecurityPolicy(nonce),
    });
    res.end(body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ server, origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}
