// The whole road a panel builds, on loopback: a real OpenSSH server, the real
// service, a tiny panel application that mints tokens with tesslin-token, and
// nginx in front built from docs/nginx.conf. Every process is started here and
// stopped by its process id.
//
// Ports, with other tests running at once: the service and the panel application
// bind port 0 and say which port they got. sshd and nginx cannot; they get a port
// that was free a moment ago, and the start counts only once their own log says
// they listen on it. A port taken meanwhile makes them exit with "Address already
// in use", and they are started again on fresh ports.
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

// A loopback port that was free a moment ago; another process may take it first.
function freePort() {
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

const readLog = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');

// A start that failed because another process holds one of its ports.
class portTaken extends Error {}

// Waits until the child's log matches `pattern` and returns the match. Fails when
// the child ends first (with portTaken when its log says a port was in use) or
// after 30 seconds.
async function waitForLog(child, logFile, pattern, what) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const exited = child.exitCode !== null || child.signalCode !== null;
    const log = readLog(logFile);
    const match = pattern.exec(log);
    if (match) return match;
    if (exited && /Address already in use/.test(log)) throw new portTaken(`${what}: a port was taken:\n${log}`);
    if (exited || Date.now() > deadline) {
      await stopProcess(child);
      throw new Error(`${what} did not start:\n${log}`);
    }
    await sleep(30);
  }
}

// Runs `start` until it does not fail for a port taken meanwhile (at most five times).
async function withFreshPorts(start) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await start();
    } catch (error) {
      if (!(error instanceof portTaken) || attempt === 5) throw error;
    }
  }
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

export function ensureAccount() {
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
  // An account left with another shell would read that shell's start-up files.
  const entry = execFileSync('getent', ['passwd', sshUser], { encoding: 'utf8' }).trim();
  if (!entry.endsWith(':/bin/sh')) execFileSync('usermod', ['-s', '/bin/sh', sshUser], { stdio: 'ignore' });
  execFileSync('chpasswd', { input: `${sshUser}:${sshPassword}\n`, stdio: ['pipe', 'ignore', 'ignore'] });
}

// sshd in its own folder under `dir`. Options: `name` (the folder), `port` (a fixed one,
// for a server that comes back with another host key), `hostKey` (a key file to reuse),
// `password` and `kbdint` (the methods), `pamStack` (PAM on, under a program name of its
// own whose /etc/pam.d file is removed by stop()), `authorizedKeys` (lines), `banner`,
// `account` (the one user it lets in).
export async function startSshd(dir, options = {}) {
  const {
    name = 'sshd',
    port: fixedPort = 0,
    hostKey,
    password = true,
    kbdint = false,
    pamStack = '',
    authorizedKeys = [],
    banner = '',
    account = sshUser,
  } = options;
  ensureAccount();
  fs.mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  const home = name === 'sshd' ? dir : path.join(dir, name);
  fs.mkdirSync(home, { recursive: true });
  // sshd reads the authorized keys as the account: it may pass through to that file.
  fs.chmodSync(home, 0o711);
  const key = hostKey || path.join(home, 'host_ed25519');
  if (!hostKey) execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'tesslin-browser-test', '-f', key]);
  fs.writeFileSync(path.join(home, 'authorized_keys'), authorizedKeys.map((line) => line + '\n').join(''), { mode: 0o644 });
  if (banner) fs.writeFileSync(path.join(home, 'banner'), banner);
  let program = '/usr/sbin/sshd';
  let pamFile = '';
  if (pamStack) {
    // sshd takes its PAM service name from its program name.
    const service = `sshd-tesslin-browser-${process.pid}-${name}`;
    program = path.join(home, service);
    fs.rmSync(program, { force: true });
    fs.symlinkSync('/usr/sbin/sshd', program);
    pamFile = `/etc/pam.d/${service}`;
    fs.writeFileSync(pamFile, pamStack);
  }
  const started = await withFreshPorts(async () => {
    const logFile = path.join(home, 'sshd.log');
    fs.rmSync(logFile, { force: true });
    const port = fixedPort || (await freePort());
    const config = path.join(home, 'sshd_config');
    fs.writeFileSync(
      config,
      [
        `Port ${port}`,
        'ListenAddress 127.0.0.1',
        `HostKey ${key}`,
        'PidFile none',
        `UsePAM ${pamStack ? 'yes' : 'no'}`,
        `PasswordAuthentication ${password ? 'yes' : 'no'}`,
        `KbdInteractiveAuthentication ${kbdint ? 'yes' : 'no'}`,
        'PubkeyAuthentication yes',
        `AuthorizedKeysFile ${home}/authorized_keys`,
        'StrictModes no',
        'PermitRootLogin no',
        `AllowUsers ${account}`,
        'PrintMotd no',
        'PrintLastLog no',
        'UseDNS no',
        'LogLevel VERBOSE',
        // A shell without login start-up files, as the reference terminal runs it:
        // /etc/profile, /etc/profile.d and ~/.profile belong to the machine and may
        // print banners or set prompts. A command or subsystem (sftp) the client asked
        // for runs as asked.
        'PermitUserRC no',
        'ForceCommand if [ -n "$SSH_ORIGINAL_COMMAND" ]; then eval "exec $SSH_ORIGINAL_COMMAND"; else exec /bin/sh -i; fi',
        'Subsystem sftp /usr/lib/openssh/sftp-server',
        ...(banner ? [`Banner ${home}/banner`] : []),
        '',
      ].join('\n'),
    );
    // sshd hands some of its own environment (TZ) to the sessions, which the reference
    // terminal does not have: it gets none of the environment the tests run in.
    const env = { PATH: '/usr/sbin:/usr/bin:/sbin:/bin' };
    const child = startProcess([program, '-D', '-e', '-f', config], { env, logFile });
    await waitForLog(child, logFile, new RegExp(`Server listening on 127\\.0\\.0\\.1 port ${port}\\.`), 'sshd');
    return { child, port, logFile };
  });
  return {
    ...started,
    hostKey: key,
    // TCP connections the server accepted so far.
    connections: () => (readLog(started.logFile).match(/Connection from /g) || []).length,
    stop: async () => {
      await stopProcess(started.child);
      if (pamFile) fs.rmSync(pamFile, { force: true });
    },
  };
}

// Several instances share one panel root, as instances of one panel do.
async function startService(dir, { fallbackURL, secret, name = 'tesslin' }) {
  const build = buildDir();
  const panelRoot = path.join(dir, 'panel-root');
  fs.mkdirSync(panelRoot, { recursive: true });
  // Nothing of the service's own settings comes from the environment the tests run in.
  const inherited = Object.fromEntries(
    Object.entries(process.env).filter(
      ([name]) => !name.startsWith('TESSLIN_') && !['SESSION_SECRET', 'ENABLE_HTTPS', 'SSL_CERT_PATH', 'SSL_KEY_PATH'].includes(name),
    ),
  );
  const env = {
    ...inherited,
    TESSLIN_PANEL_ROOT: panelRoot,
    TESSLIN_BIND: '127.0.0.1:0',
    TESSLIN_TOKEN_SECRET: secret,
    TESSLIN_TRUSTED_PROXIES: proxyAddress,
    TESSLIN_WS_PUBLIC_URL: fallbackURL,
    // Every refused token logged: the tests find the instance a request reached by its line.
    TESSLIN_LOGGED_TOKEN_REJECTS_PER_SECOND: '0',
  };
  const logFile = path.join(dir, `${name}.log`);
  fs.rmSync(logFile, { force: true });
  const child = startProcess([path.join(build, 'tesslin')], { env, logFile, cwd: panelRoot });
  // Written once the socket listens, with the port the system picked.
  const listening = await waitForLog(child, logFile, /listening on http:\/\/127\.0\.0\.1:(\d+)\n/, name);
  const port = Number(listening[1]);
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
      // The test panel lets a test launch the terminal for another of its users.
      const uid = url.searchParams.get('uid') || userId;
      try {
        const token = await mint(uid, ip, lifetime);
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
  fs.mkdirSync(prefix, { recursive: true });
  // Workers run as an unprivileged user when nginx starts as root; they need to
  // reach the temp folders the master creates here.
  fs.chmodSync(dir, 0o755);
  fs.chmodSync(prefix, 0o755);
  // The documented locations write the panel's access log; here it is the test's own.
  const withOwnLog = (region) => region.replaceAll('/var/log/nginx/access.log', path.join(prefix, 'access.log'));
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
${withOwnLog(docsRegion('panel locations'))}
    location / {
      proxy_pass http://panel_app;
      proxy_set_header Host $http_host;
    }
  }

  # The same panel, with its WebSocket tunnel down.
  server {
    listen 127.0.0.1:${brokenPanelPort};
    location = /tesslin/ws {
      access_log ${prefix}/access.log tesslin_noquery;
      return 502;
    }
    location / {
      proxy_pass http://127.0.0.1:${panelPort};
      proxy_set_header Host $http_host;
    }
  }

  # The service's second, public WebSocket endpoint.
  server {
    listen 127.0.0.1:${fallbackPort};
    proxy_bind ${proxyAddress};
${withOwnLog(docsRegion('fallback locations'))}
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
  const errorLog = path.join(prefix, 'error.log');
  fs.rmSync(errorLog, { force: true });
  const child = startProcess(['/usr/sbin/nginx', ...argv.slice(1)], { env: process.env, logFile });
  // The master has bound every listen address before it starts its workers.
  await waitForLog(child, errorLog, /start worker processes/, 'nginx');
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
    await stack.sshd?.stop();
    if (!process.env.TESSLIN_KEEP_TEST_DIR) fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    stack.sshd = await startSshd(dir);
    const secret = crypto.randomBytes(24).toString('hex');
    stack.stopService = (service) => stopProcess(service.child);
    stack.app = await startPanelApp({ mint: (...args) => stack.service.mint(...args), userId: 'panel-user-7' });
    // The services name nginx's second endpoint in their settings: when nginx finds one
    // of its ports taken, they start again too, with the fresh one.
    await withFreshPorts(async () => {
      for (const service of stack.services.splice(0)) await stopProcess(service.child);
      const [panelPort, brokenPanelPort, fallbackPort] = await Promise.all([freePort(), freePort(), freePort()]);
      const fallbackURL = `ws://127.0.0.1:${fallbackPort}/ws`;
      for (let i = 0; i < instances; i++) {
        const name = instances === 1 ? 'tesslin' : `tesslin-${i + 1}`;
        stack.services.push(await startService(dir, { fallbackURL, secret, name }));
      }
      stack.service = stack.services[0];
      stack.nginx = await startNginx(dir, {
        servicePorts: stack.services.map((service) => service.port),
        appPort: stack.app.port,
        panelPort,
        brokenPanelPort,
        fallbackPort,
      });
      stack.panelOrigin = `http://127.0.0.1:${panelPort}`;
      stack.brokenPanelOrigin = `http://127.0.0.1:${brokenPanelPort}`;
      stack.fallbackOrigin = `ws://127.0.0.1:${fallbackPort}`;
    });
    stack.serviceOrigin = `http://127.0.0.1:${stack.service.port}`;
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
