// The whole road a panel builds, on loopback: a real OpenSSH server, the real
// service, a tiny panel application that mints tokens with tesslin-token, and
// nginx in front built from docs/nginx.conf. Every process is started here and
// stopped by its process id.
import { spawn, execFileSync, execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../../..');

// The login the SSH server accepts; the same throwaway account as the C++ fixture.
export const sshUser = 'tesslintest';
export const sshPassword = 'Tesslin-test-pw-7';
// nginx talks to the service from this address, the only trusted proxy; the
// browser itself reaches everything from 127.0.0.1.
const proxyAddress = '127.0.0.3';

export function buildDir() {
  const candidates = [process.env.TESSLIN_BUILD_DIR, path.join(sourceDir, 'build-asan'), path.join(sourceDir, 'build')];
  for (const dir of candidates) {
    if (dir && fs.existsSync(path.join(dir, 'tesslin')) && fs.existsSync(path.join(dir, 'tesslin-token'))) return dir;
  }
  throw new Error('no tesslin build found: set TESSLIN_BUILD_DIR to the build directory');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitForPort(port, child, what, logFile) {
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) break;
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => {
        socket.destroy();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(30);
  }
  const log = logFile && fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '';
  throw new Error(`${what} did not start on port ${port}:\n${log}`);
}

function startProcess(argv, { env, logFile, cwd }) {
  const out = fs.openSync(logFile, 'a');
  const child = spawn(argv[0], argv.slice(1), { env, cwd, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  child.on('error', () => {});
  return child;
}

async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  process.kill(child.pid, 'SIGTERM');
  await Promise.race([ended, sleep(5000)]);
  if (child.exitCode === null && child.signalCode === null) {
    process.kill(child.pid, 'SIGKILL');
    await ended;
  }
}

function ensureAccount() {
  const exists = () => {
    try {
      execFileSync('id', ['-u', sshUser], { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  };
  if (!exists()) {
    try {
      execFileSync('useradd', ['-m', '-s', '/bin/sh', sshUser], { stdio: 'ignore' });
    } catch (error) {
      // A concurrent test may have made it meanwhile.
      if (!exists()) throw new Error(`useradd ${sshUser} failed (the browser tests need root): ${error.message}`);
    }
  }
  execFileSync('chpasswd', { input: `${sshUser}:${sshPassword}\n`, stdio: ['pipe', 'ignore', 'ignore'] });
}

async function startSshd(dir) {
  ensureAccount();
  fs.mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  const key = path.join(dir, 'host_ed25519');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'tesslin-browser-test', '-f', key]);
  fs.writeFileSync(path.join(dir, 'authorized_keys'), '');
  const logFile = path.join(dir, 'sshd.log');
  const port = await freePort();
  const config = path.join(dir, 'sshd_config');
  fs.writeFileSync(
    config,
    [
      `Port ${port}`,
      'ListenAddress 127.0.0.1',
      `HostKey ${key}`,
      'PidFile none',
      'UsePAM no',
      'PasswordAuthentication yes',
      'KbdInteractiveAuthentication no',
      'PubkeyAuthentication yes',
      `AuthorizedKeysFile ${dir}/authorized_keys`,
      'StrictModes no',
      'PermitRootLogin no',
      `AllowUsers ${sshUser}`,
      'PrintMotd no',
      'PrintLastLog no',
      'UseDNS no',
      'LogLevel VERBOSE',
      '',
    ].join('\n'),
  );
  const child = startProcess(['/usr/sbin/sshd', '-D', '-e', '-f', config], { env: process.env, logFile });
  await waitForPort(port, child, 'sshd', logFile);
  return { child, port, logFile };
}

// Several instances share one panel root, as instances of one panel do.
async function startService(dir, { port, fallbackURL, secret, name = 'tesslin' }) {
  const build = buildDir();
  const panelRoot = path.join(dir, 'panel-root');
  fs.mkdirSync(panelRoot, { recursive: true });
  const env = {
    ...process.env,
    TESSLIN_PANEL_ROOT: panelRoot,
    TESSLIN_BIND: `127.0.0.1:${port}`,
    TESSLIN_TOKEN_SECRET: secret,
    TESSLIN_TRUSTED_PROXIES: proxyAddress,
    TESSLIN_WS_PUBLIC_URL: fallbackURL,
  };
  for (const name of ['TESSLIN_PORT', 'SESSION_SECRET', 'TESSLIN_PUBLIC_URL', 'TESSLIN_ALLOWED_HOSTS', 'ENABLE_HTTPS']) {
    delete env[name];
  }
  const logFile = path.join(dir, `${name}.log`);
  const child = startProcess([path.join(build, 'tesslin')], { env, logFile, cwd: panelRoot });
  await waitForPort(port, child, 'tesslin', logFile);
  const mint = (uid, ip, seconds) =>
    new Promise((resolve, reject) => {
      execFile(path.join(build, 'tesslin-token'), [uid, ip, String(seconds)], { env }, (error, stdout, stderr) => {
        if (error) reject(new Error(`tesslin-token failed: ${stderr}`));
        else resolve(stdout.trim());
      });
    });
  return { child, port, logFile, panelRoot, mint, log: () => fs.readFileSync(logFile, 'utf8') };
}

// The panel application: its pages and the launch route. Token lifetimes are
// taken from `lifetimes` (seconds, first one first), then 300.
async function startPanelApp({ mint, userId }) {
  const panelPage = fs.readFileSync(path.join(here, 'panel.html'), 'utf8');
  const app = { launches: [], lifetimes: [] };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://panel');
    if (url.pathname === '/terminal') {
      const ip = req.headers['x-real-ip'] || '';
      const lifetime = app.lifetimes.length ? app.lifetimes.shift() : 300;
      app.launches.push({ query: url.search, ip, lifetime });
      try {
        const token = await mint(userId, ip, lifetime);
        res.writeHead(200, { 'X-Accel-Redirect': `/tesslin-page/?token=${encodeURIComponent(token)}` });
        res.end();
      } catch (error) {
        res.writeHead(500, { 'Content-Type': 'text/plain' });
        res.end(String(error.message));
      }
      return;
    }
    if (url.pathname === '/' || url.pathname === '/panel') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(panelPage);
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found\n');
  });
  const port = await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
  app.port = port;
  app.close = () =>
    new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(resolve);
    });
  return app;
}

// One region of docs/nginx.conf, between "# >>> tesslin: <name>" and "# <<< tesslin: <name>".
export function docsRegion(name) {
  const text = fs.readFileSync(path.join(sourceDir, 'docs/nginx.conf'), 'utf8');
  const begin = text.indexOf(`# >>> tesslin: ${name}\n`);
  const end = text.indexOf(`# <<< tesslin: ${name}`);
  if (begin < 0 || end < begin) throw new Error(`docs/nginx.conf has no region "${name}"`);
  return text.slice(begin, end).replace(/^ {4}/gm, '');
}

function replaceOnce(text, from, to) {
  const at = text.indexOf(from);
  if (at < 0 || text.indexOf(from, at + 1) >= 0) throw new Error(`expected exactly one ${JSON.stringify(from)}`);
  return text.replace(from, to);
}

// The upstream of several instances, from docs/nginx-instances.conf, on the given ports.
function instancesUpstream(ports) {
  const text = fs.readFileSync(path.join(sourceDir, 'docs/nginx-instances.conf'), 'utf8');
  const begin = text.indexOf('# >>> tesslin: instances upstream\n');
  const end = text.indexOf('# <<< tesslin: instances upstream');
  if (begin < 0 || end < begin) throw new Error('docs/nginx-instances.conf has no region "instances upstream"');
  const region = text.slice(begin, end);
  const servers = region.match(/^ *server 127\.0\.0\.1:\d+;\n/gm) || [];
  if (servers.length !== ports.length) throw new Error(`the documented upstream names ${servers.length} instances`);
  return servers.reduce((out, line, i) => replaceOnce(out, line, line.replace(/:\d+;/, `:${ports[i]};`)), region);
}

async function startNginx(dir, { servicePorts, appPort, panelPort, brokenPanelPort, fallbackPort }) {
  const prefix = path.join(dir, 'nginx');
  fs.mkdirSync(prefix);
  // Workers run as an unprivileged user when nginx starts as root; they need to
  // reach the temp folders the master creates here.
  fs.chmodSync(dir, 0o755);
  fs.chmodSync(prefix, 0o755);
  const single = docsRegion('http');
  const httpRegion =
    servicePorts.length === 1
      ? replaceOnce(single, 'server 127.0.0.1:9393;', `server 127.0.0.1:${servicePorts[0]};`)
      : replaceOnce(single, single.slice(single.indexOf('upstream tesslin_backend {')), instancesUpstream(servicePorts));
  const conf = `
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log info;
worker_processes 1;
events { worker_connections 256; }
http {
  access_log ${prefix}/access.log;
  client_body_temp_path ${prefix}/client_body;
  proxy_temp_path ${prefix}/proxy;
  fastcgi_temp_path ${prefix}/fastcgi;
  uwsgi_temp_path ${prefix}/uwsgi;
  scgi_temp_path ${prefix}/scgi;

${httpRegion}
  upstream panel_app { server 127.0.0.1:${appPort}; }

  # The panel.
  server {
    listen 127.0.0.1:${panelPort};
    proxy_bind ${proxyAddress};
${docsRegion('panel locations')}
    location / {
      proxy_pass http://panel_app;
      proxy_set_header Host $http_host;
    }
  }

  # The same panel, with its WebSocket tunnel down.
  server {
    listen 127.0.0.1:${brokenPanelPort};
    location = /tesslin/ws { return 502; }
    location / {
      proxy_pass http://127.0.0.1:${panelPort};
      proxy_set_header Host $http_host;
    }
  }

  # The service's second, public WebSocket endpoint.
  server {
    listen 127.0.0.1:${fallbackPort};
    proxy_bind ${proxyAddress};
${docsRegion('fallback locations')}
  }
}
`;
  const confFile = path.join(prefix, 'nginx.conf');
  fs.writeFileSync(confFile, conf);
  const logFile = path.join(prefix, 'stderr.log');
  const argv = ['nginx', '-p', prefix, '-e', path.join(prefix, 'error.log'), '-c', confFile, '-g', 'daemon off;'];
  try {
    execFileSync(argv[0], [...argv.slice(1), '-t'], { stdio: 'pipe' });
  } catch (error) {
    throw new Error(`nginx refuses its configuration:\n${error.stderr}\n${conf}`);
  }
  const child = startProcess(['/usr/sbin/nginx', ...argv.slice(1)], { env: process.env, logFile });
  await waitForPort(panelPort, child, 'nginx', path.join(prefix, 'error.log'));
  await waitForPort(brokenPanelPort, child, 'nginx', path.join(prefix, 'error.log'));
  await waitForPort(fallbackPort, child, 'nginx', path.join(prefix, 'error.log'));
  return { child, conf, accessLog: () => fs.readFileSync(path.join(prefix, 'access.log'), 'utf8') };
}

// With `instances` above 1, that many services share the panel root behind nginx's
// hashing upstream; stack.service is the first of stack.services.
export async function startStack({ instances = 1 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tesslin-browser-'));
  const stack = { dir, services: [] };
  stack.stop = async () => {
    await stopProcess(stack.nginx?.child);
    await stack.app?.close();
    for (const service of stack.services) await stopProcess(service.child);
    await stopProcess(stack.sshd?.child);
    if (!process.env.TESSLIN_KEEP_TEST_DIR) fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    const [panelPort, brokenPanelPort, fallbackPort, ...servicePorts] = await Promise.all(
      Array.from({ length: 3 + instances }, () => freePort()),
    );
    stack.sshd = await startSshd(dir);
    const secret = crypto.randomBytes(24).toString('hex');
    for (const [i, port] of servicePorts.entries()) {
      const name = instances === 1 ? 'tesslin' : `tesslin-${i + 1}`;
      const fallbackURL = `ws://127.0.0.1:${fallbackPort}/ws`;
      stack.services.push(await startService(dir, { port, fallbackURL, secret, name }));
    }
    stack.service = stack.services[0];
    stack.stopService = (service) => stopProcess(service.child);
    stack.app = await startPanelApp({ mint: stack.service.mint, userId: 'panel-user-7' });
    stack.nginx = await startNginx(dir, {
      servicePorts,
      appPort: stack.app.port,
      panelPort,
      brokenPanelPort,
      fallbackPort,
    });
    stack.panelOrigin = `http://127.0.0.1:${panelPort}`;
    stack.brokenPanelOrigin = `http://127.0.0.1:${brokenPanelPort}`;
    stack.fallbackOrigin = `ws://127.0.0.1:${fallbackPort}`;
    stack.serviceOrigin = `http://127.0.0.1:${servicePorts[0]}`;
  } catch (error) {
    await stack.stop();
    throw error;
  }
  return stack;
}

// A TCP listener that accepts and then says nothing: an SSH target whose
// handshake never completes.
export async function startSilentServer() {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  const port = await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
  return {
    port,
    connections: () => sockets.size,
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(resolve);
      }),
  };
}
