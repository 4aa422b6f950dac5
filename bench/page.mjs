// Benchmarks of the terminal page in headless Chromium against the real service
// and sshd (the browser tests' stack: nginx in front, as a panel puts it), side by
// side with `ssh -tt` to the same sshd in the same run. Run through bench/page.sh.
//
// Figures (in-page times come from the page's own clock):
//   cat        a 32 MiB text file, Enter to its end marker drawn, against ssh -tt
//              delivering the same cat to a pipe (first byte to the marker)
//   longtask   the longest main-thread task during that cat (PerformanceObserver)
//   ctrl-c     Ctrl+C during an endless flood to the shell prompt drawn again
//   echo       keydown to the echoed character painted (the rows change in a
//              frame's rendering step; the time is taken in the first task after
//              that frame), p50 and p99, on a fresh page and with 5,000 lines of
//              scrollback; and the page's part: the WebSocket message to that point
//   profile    with BENCH_PAGE_PROFILE=1, where the main thread spends the first cat
//              (the functions with the most self time, from the CPU profiler)
//   transfer   bytes of the page document
//   memory     JS heap and DOM nodes after the flood, after a garbage collection
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStack, sshUser, sshPassword } from '../tests/web/browser/stack.mjs';
import { launchBrowser, screenText, waitTerminal } from '../tests/web/browser/browser.mjs';

const CAT_MIB = Number(process.env.BENCH_PAGE_CAT_MIB || 32);
const RUNS = Number(process.env.BENCH_PAGE_RUNS || 3);
const KEYS = Number(process.env.BENCH_PAGE_KEYS || 200);
const PROFILE = process.env.BENCH_PAGE_PROFILE === '1';
const MARKER = 'END-OF-BENCH-FILE-7f3a';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
};
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

function writeFile(dir) {
  const file = path.join(dir, 'bench.txt');
  const line = (i) => `bench line ${String(i).padStart(8, '0')} lorem ipsum dolor sit amet consectetur adipiscing\n`;
  const out = fs.openSync(file, 'w');
  let size = 0;
  let chunk = '';
  for (let i = 0; size < CAT_MIB * 1024 * 1024; i++) {
    const l = line(i);
    chunk += l;
    size += l.length;
    if (chunk.length > 1 << 20) {
      fs.writeSync(out, chunk);
      chunk = '';
    }
  }
  fs.writeSync(out, chunk + MARKER + '\n');
  fs.closeSync(out);
  fs.chmodSync(file, 0o644);
  return file;
}

// ssh -tt cat <file> into a pipe: milliseconds from the first byte to the marker.
function sshCat(port, file, askpass) {
  return new Promise((resolve, reject) => {
    const child = spawn(
      'ssh',
      ['-tt', '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
        '-o', 'PubkeyAuthentication=no', '-o', 'PreferredAuthentications=password,keyboard-interactive',
        '-p', String(port), `${sshUser}@127.0.0.1`, `cat ${file}`],
      { env: { ...process.env, SSH_ASKPASS: askpass, SSH_ASKPASS_REQUIRE: 'force', DISPLAY: ':0' }, stdio: ['pipe', 'pipe', 'inherit'] },
    );
    let first = 0;
    let tail = '';
    let done = false;
    child.stdout.on('data', (data) => {
      if (!first) first = performance.now();
      tail = (tail + data.toString('latin1')).slice(-200);
      if (!done && tail.includes(MARKER)) {
        done = true;
        resolve(performance.now() - first);
      }
    });
    child.on('exit', () => {
      if (!done) reject(new Error('ssh ended before the marker'));
    });
  });
}

// The CPU profiler of the page's main thread; stop() returns the functions with
// the most self time, and the share of the time that was idle or garbage collection.
async function startProfile(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  return {
    async stop() {
      const { profile } = await cdp.send('Profiler.stop');
      await cdp.detach();
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      const self = new Map();
      let total = 0;
      profile.samples.forEach((id, k) => {
        const dt = (profile.timeDeltas[k] || 0) / 1000;
        const f = byId.get(id).callFrame;
        const name = `${f.functionName || '(anonymous)'} ${f.url ? path.basename(f.url) : ''}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
        self.set(name, (self.get(name) || 0) + dt);
        total += dt;
      });
      return {
        totalMs: Math.round(total),
        top: [...self].sort((x, y) => y[1] - x[1]).slice(0, 25).map(([name, ms]) => `${Math.round(ms)} ms ${name}`),
      };
    },
  };
}

async function startTrace(page) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (data) => events.push(...data.value));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', '__metadata'] },
  });
  return {
    async stop() {
      const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
      await cdp.send('Tracing.end');
      await complete;
      await cdp.detach();
      return events;
    },
  };
}

// The longest tasks of the page's main thread in a trace: wall time and the
// thread's own CPU time (a task that waited for a CPU shows the difference), and
// the slowest events inside each.
function longestTasks(trace) {
  const events = trace.traceEvents || trace;
  const names = new Map();
  for (const e of events) if (e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name);
  const main = (e) => names.get(`${e.pid}:${e.tid}`) === 'CrRendererMain';
  const tasks = events.filter((e) => e.ph === 'X' && e.name === 'RunTask' && main(e)).sort((x, y) => y.dur - x.dur).slice(0, 5);
  return tasks.map((t) => {
    const inner = events.filter((e) => e.ph === 'X' && e !== t && main(e) && e.tid === t.tid && e.pid === t.pid &&
      e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur && e.dur > t.dur / 10);
    const parts = inner.sort((x, y) => y.dur - x.dur).slice(0, 4)
      .map((e) => `${e.name}${e.args && e.args.data && e.args.data.functionName ? ' ' + e.args.data.functionName : ''} ${Math.round(e.dur / 1000)} ms`);
    return `${Math.round(t.dur / 1000)} ms wall, ${Math.round((t.tdur || 0) / 1000)} ms CPU: ${parts.join('; ')}`;
  });
}

async function openPage(chrome, stack) {
  const page = await chrome.newPage();
  // The time each WebSocket message arrives, to split the echo time into the
  // road there and back and the page's own part (message to paint).
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.benchMessageAt = 0;
    window.benchBytes = 0;
    window.WebSocket = function WebSocket(url, protocols) {
      const socket = protocols === undefined ? new Native(url) : new Native(url, protocols);
      socket.addEventListener('message', (event) => {
        window.benchMessageAt = performance.now();
        if (typeof event.data === 'string') window.benchBytes += event.data.length;
      });
      return socket;
    };
    window.WebSocket.prototype = Native.prototype;
    Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  });
  let transfer = 0;
  page.on('response', async (response) => {
    if (response.request().resourceType() === 'document') {
      try {
        transfer = Math.max(transfer, (await response.body()).length);
      } catch (e) {
        // A redirect has no body.
      }
    }
  });
  await page.goto(`${stack.panelOrigin}/terminal#sid=bench-${process.pid}-${Date.now()}&fresh=1`);
  const terminal = page.locator('#terminal');
  await waitTerminal(terminal);
  const waitFor = async (predicate, what, timeoutMs = 30000) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const text = await screenText(terminal).catch(() => '');
      if (predicate(text)) return text;
      if (Date.now() > deadline) throw new Error(`${what} not shown: ${JSON.stringify(text.slice(-300))}`);
      await sleep(50);
    }
  };
  const prompt = () => waitFor((t) => t.trimEnd().endsWith('$'), 'the shell prompt');
  await terminal.click();
  await page.keyboard.type(`ssh -p ${stack.sshd.port} ${sshUser}@127.0.0.1`);
  await page.keyboard.press('Enter');
  await waitFor((t) => t.trimEnd().endsWith('Password:'), 'the password prompt');
  await page.keyboard.type(sshPassword);
  await page.keyboard.press('Enter');
  await prompt();
  // In-page probes: keydown times, a watcher of the drawn rows, long tasks.
  await page.evaluate(() => {
    const rows = document.querySelector('#terminal .xterm-rows');
    const probe = { keydown: 0, longest: 0, watch: null };
    window.benchProbe = probe;
    document.addEventListener('keydown', () => {
      probe.keydown = performance.now();
      probe.bytesAtKeydown = window.benchBytes;
    }, true);
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) if (probe.tasks) probe.longest = Math.max(probe.longest, entry.duration);
    }).observe({ type: 'longtask' });
    const text = () => [...rows.children].map((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd());
    // Resolves with the time from the last keydown to the first frame after the rows satisfy `test`.
    probe.until = (test) => new Promise((resolve) => {
      const check = () => {
        if (!test(text())) return false;
        observer.disconnect();
        const seen = performance.now();
        const message = window.benchMessageAt;
        // The rows change in a frame's rendering step; a task posted from there
        // runs once that frame is painted.
        const after = new MessageChannel();
        after.port1.onmessage = () => {
          const now = performance.now();
          resolve({
            drawn: seen - probe.keydown, painted: now - probe.keydown, fromMessage: now - message,
            lastMessage: message - probe.keydown, bytesAfterKeydown: window.benchBytes - probe.bytesAtKeydown,
          });
        };
        after.port2.postMessage(0);
        return true;
      };
      const observer = new MutationObserver(check);
      observer.observe(rows, { subtree: true, childList: true, characterData: true });
      check();
    });
  });
  return { page, terminal, waitFor, prompt, transfer: () => transfer };
}

// Types KEYS characters at the prompt, one at a time; latencies in ms
// (keydown to paint), and the page's part of each (message to paint).
async function echoLatencies(ui) {
  const latencies = [];
  latencies.page = [];
  latencies.drawn = [];
  let typed = '';
  for (let i = 0; i < KEYS; i++) {
    if (typed.length >= 40) {
      await ui.page.keyboard.press('Control+u');
      await ui.waitFor((t) => t.split('\n').at(-1) === '$', 'an empty line');
      typed = '';
    }
    const ch = 'abcdefghijklmnopqrstuvwxyz'[i % 26];
    typed += ch;
    const want = '$ ' + typed;
    const result = ui.page.evaluate((line) => window.benchProbe.until((rows) => rows.filter((r) => r !== '').at(-1) === line), want);
    await ui.page.keyboard.press(ch);
    const measured = await result;
    latencies.push(measured.painted);
    latencies.page.push(measured.fromMessage);
    latencies.drawn.push(measured.drawn);
    await sleep(15);
  }
  await ui.page.keyboard.press('Control+u');
  return latencies;
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tesslin-bench-page-'));
  fs.chmodSync(dir, 0o755);
  const askpass = path.join(dir, 'askpass.sh');
  fs.writeFileSync(askpass, `#!/bin/sh\necho '${sshPassword}'\n`, { mode: 0o755 });
  const file = writeFile(dir);
  const stack = await startStack();
  const chrome = await launchBrowser();
  const results = {};
  try {
    const ssh = [];
    for (let i = 0; i < RUNS; i++) ssh.push(await sshCat(stack.sshd.port, file, askpass));

    const ui = await openPage(chrome, stack);
    results.transferBytes = ui.transfer();
    const fresh = await echoLatencies(ui);

    const page = [];
    const longest = [];
    for (let i = 0; i < RUNS; i++) {
      await ui.page.keyboard.type('clear');
      await ui.page.keyboard.press('Enter');
      await ui.waitFor((t) => t.trim() === '$', 'a cleared screen');
      await ui.page.keyboard.type(`cat ${file}`);
      await ui.page.evaluate(() => { window.benchProbe.tasks = true; window.benchProbe.longest = 0; });
      const profiler = i === 0 && PROFILE ? await startProfile(ui.page) : null;
      const tracer = i === 1 && PROFILE ? await startTrace(ui.page) : null;
      const done = ui.page.evaluate((marker) => window.benchProbe.until((rows) => rows.some((r) => r === marker)), MARKER);
      await ui.page.keyboard.press('Enter');
      page.push((await done).painted);
      if (profiler) results.profile = await profiler.stop();
      if (tracer) results.tasks = longestTasks(await tracer.stop());
      longest.push(await ui.page.evaluate(() => { window.benchProbe.tasks = false; return window.benchProbe.longest; }));
      await ui.prompt();
    }

    // The scrollback is full now (the cat's lines); echo again.
    await ui.page.keyboard.type('seq 1 6000');
    await ui.page.keyboard.press('Enter');
    await ui.waitFor((t) => /\n6000\n\$$/.test(t.trimEnd()), 'seq');
    const full = await echoLatencies(ui);

    // Ctrl+C in the middle of an endless flood.
    const interrupts = [];
    for (let i = 0; i < RUNS; i++) {
      await ui.page.keyboard.type("yes 'flood line 0123456789 abcdefghijklmnopqrstuvwxyz'");
      await ui.page.keyboard.press('Enter');
      await sleep(2000);
      const back = ui.page.evaluate(() => window.benchProbe.until((rows) => rows.filter((r) => r !== '').at(-1) === '$'));
      await ui.page.keyboard.press('Control+c');
      const interrupted = await back;
      interrupts.push(interrupted.painted);
      interrupts.lastMessage = [...(interrupts.lastMessage || []), interrupted.lastMessage];
      interrupts.bytes = [...(interrupts.bytes || []), interrupted.bytesAfterKeydown];
      await ui.prompt();
    }

    const cdp = await ui.page.context().newCDPSession(ui.page);
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('Performance.enable');
    const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));

    results.catMiB = CAT_MIB;
    results.sshMs = ssh;
    results.pageMs = page;
    results.ratio = median(page) / median(ssh);
    results.longestTaskMs = longest;
    results.interruptMs = interrupts;
    results.interruptLastMessageMs = interrupts.lastMessage;
    results.interruptBytes = interrupts.bytes;
    const summary = (l) => ({
      p50: percentile(l, 50), p99: percentile(l, 99), n: l.length,
      pageP50: percentile(l.page, 50), pageP99: percentile(l.page, 99),
      drawnP50: percentile(l.drawn, 50), drawnP99: percentile(l.drawn, 99),
    });
    results.echoFresh = summary(fresh);
    results.echoScrollback = summary(full);
    results.heapMiB = metrics.JSHeapUsedSize / 1048576;
    results.domNodes = metrics.Nodes;
  } finally {
    await chrome.close();
    await stack.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const round = (v) => Math.round(v * 10) / 10;
  console.log(JSON.stringify(results));
  console.log(`cat ${results.catMiB} MiB: page ${results.pageMs.map(round).join(', ')} ms; ssh -tt ${results.sshMs.map(round).join(', ')} ms`);
  console.log(`cat ${results.catMiB} MiB: page median ${round(median(results.pageMs))} ms, ssh -tt median ${round(median(results.sshMs))} ms, ratio ${round(results.ratio)}`);
  console.log(`longest main-thread task during the cat: ${results.longestTaskMs.map(round).join(', ')} ms`);
  console.log(`Ctrl+C to the prompt during a flood: ${results.interruptMs.map(round).join(', ')} ms`);
  console.log(`  of which the last message came at ${results.interruptLastMessageMs.map(round).join(', ')} ms; ` +
    `bytes received after the key: ${results.interruptBytes.join(', ')}`);
  for (const [name, e] of [['fresh', results.echoFresh], ['5,000 lines of scrollback', results.echoScrollback]]) {
    console.log(`echo, ${name}: keydown to painted p50 ${round(e.p50)} ms, p99 ${round(e.p99)} ms ` +
      `(to the rows changed p50 ${round(e.drawnP50)} ms, p99 ${round(e.drawnP99)} ms); ` +
      `the page's part (message to painted) p50 ${round(e.pageP50)} ms, p99 ${round(e.pageP99)} ms`);
  }
  if (results.profile) {
    console.log(`main thread during the first cat (${results.profile.totalMs} ms profiled), most self time:`);
    for (const line of results.profile.top) console.log(`  ${line}`);
  }
  if (results.tasks) {
    console.log('longest main-thread tasks during the second cat (trace):');
    for (const line of results.tasks) console.log(`  ${line}`);
  }
  console.log(`page transfer ${results.transferBytes} bytes; after the floods: JS heap ${round(results.heapMiB)} MiB, ${results.domNodes} DOM nodes`);
}

await main();
