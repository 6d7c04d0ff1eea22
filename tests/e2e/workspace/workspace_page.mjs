// Headless Chromium running the bundled front-end on either road, for the
// workspace's end-to-end tests and benchmark. One JSON object per line over
// stdin/stdout, answered in the order the commands came.
//
//   node workspace_page.mjs <served folder> <instance pipe socket>
//
// The desktop road: the served folder holds the files exactly as the
// window's asset handler answers them (index.html with the desktop marker
// and the runtime preload, zarn/runtime.js, the bundle); the shell's
// message handlers are given by an init script that hands each call over
// a WebSocket to pipe_bridge.mjs, which speaks the instance pipe to the
// real background.
// The transport script then builds window.zarnDesktop itself, as in the
// window. The remote road: the page at the control service's own origin.
//
// In: {"cmd":"open","road":"desktop"|"remote","origin"?,"width","height","colorScheme"}
//       -> {"type":"opened","url"}
//     {"cmd":"wait","selector","timeout"?,"text"?} -> {"type":"waited","ok","text"}
//       (text: wait until the element's text holds it)
//     {"cmd":"click","selector"} / {"cmd":"fill","selector","value"} -> {"type":"done"}
//     {"cmd":"eval","js","arg"?} -> {"type":"value","value"} (js: a function's source)
//     {"cmd":"screenshot","path","fullPage"?} -> {"type":"saved","path"}
//     {"cmd":"bridge","clear"?} -> {"type":"bridge","calls":[{op,ms,bytes,syncMode,afterSeq,at}]}
//     {"cmd":"cpu"} -> {"type":"cpu","taskSeconds","browserSeconds"} (the page's main
//       thread busy time, and the CPU of every Chromium process, both cumulative)
//     {"cmd":"fetch","url","method"?,"body"?} -> {"type":"fetched","status","body"}
//     {"cmd":"trace","path"?} -> {"type":"traced"} (with path: start a Chromium
//       performance trace of the page into that file; without: stop and write it)
//     {"cmd":"exit"}
// Failures answer {"type":"error","message"}.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import { WebSocketServer } from 'ws';
import { PipeBridge } from './pipe_bridge.mjs';
import { emit, serveCommands } from '../driver.mjs';

const [served, socket] = process.argv.slice(2);

function chromiumPath() {
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim() || '/usr/bin/chromium';
  } catch {
    return '/usr/bin/chromium';
  }
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };

// The asset handler's answers, from the folder the test wrote them to.
function serveDesktop() {
  const root = path.resolve(served);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://page');
    const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.resolve(root, rel);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      return res.end('not found');
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const bridge = new PipeBridge(socket);
const desktopServer = await serveDesktop();
// The page's binding calls come over a WebSocket of the page's own origin
// (the window's binding is in-process; a CDP binding would add its own
// round trips): [seq, id, op, params text] in, "seq\nreply text" out.
const BRIDGE_PATH = '/zarn-bridge';
const calls = new WebSocketServer({ server: desktopServer, path: BRIDGE_PATH });
calls.on('connection', (ws) => {
  ws.on('message', async (data) => {
    let seq = null;
    let text;
    try {
      const [n, id, op, params] = JSON.parse(String(data));
      seq = n;
      text = await bridge.call(id, op, params);
    } catch (e) {
      text = JSON.stringify({ error: String(e && e.message ? e.message : e) });
    }
    if (seq !== null && ws.readyState === ws.OPEN) ws.send(`${seq}\n${text}`);
  });
});
const desktopOrigin = `http://127.0.0.1:${desktopServer.address().port}`;
const browser = await chromium.launch({
  executablePath: chromiumPath(),
  headless: true,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream'],
});
let context = null;
let page = null;
let cdp = null;

// What the WebKitGTK shell offers the page: postMessage to "zarnCall"
// answers a promise of the binding's reply text.
// Each call's time as the page sees it lands in window.zarnCallTimes
// ({op, ms}), for the benchmark to set against the pipe's own.
function shellHandlers(path) {
  const times = [];
  Object.defineProperty(window, 'zarnCallTimes', { value: times });
  const waiting = new Map();
  let seq = 0;
  const socket = new WebSocket(`ws://${location.host}${path}`);
  const opened = new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error('the bridge socket failed'));
  });
  opened.catch(() => {});
  socket.onmessage = (e) => {
    const text = String(e.data);
    const cut = text.indexOf('\n');
    const n = Number(text.slice(0, cut));
    const w = waiting.get(n);
    if (!w) return;
    waiting.delete(n);
    w.resolve(text.slice(cut + 1));
  };
  socket.onclose = () => {
    for (const w of waiting.values()) w.reject(new Error('the bridge socket closed'));
    waiting.clear();
  };
  const send = (id, op, params) => new Promise((resolve, reject) => {
    const n = ++seq;
    waiting.set(n, { resolve, reject });
    socket.send(JSON.stringify([n, id, op, params]));
  });
  const call = async ([id, op, params]) => {
    const t0 = performance.now();
    try {
      if (socket.readyState !== WebSocket.OPEN) await opened;
      return await send(id, op, params);
    } finally {
      times.push({ op, ms: performance.now() - t0 });
      if (op === 'thread') performance.mark('zarn-reply');
    }
  };
  window.webkit = Object.freeze({
    messageHandlers: Object.freeze({
      zarnCall: Object.freeze({ postMessage: call }),
      zarnReady: Object.freeze({ postMessage: () => undefined }),
    }),
  });
}

async function open(m) {
  if (context) await context.close().catch(() => {});
  context = await browser.newContext({
    viewport: { width: m.width ?? 1280, height: m.height ?? 800 },
    colorScheme: m.colorScheme ?? 'light',
    deviceScaleFactor: 1,
  });
  page = await context.newPage();
  if (m.road === 'desktop') await page.addInitScript(shellHandlers, BRIDGE_PATH);
  const url = m.road === 'desktop' ? desktopOrigin + '/' : m.origin + '/';
  await page.goto(url);
  if (m.road !== 'desktop') {
    // A media permission lets Chromium offer its 127.0.0.1 candidate.
    await page.evaluate(async () => {
      const s = await navigator.mediaDevices.getUserMedia({ audio: true });
      s.getTracks().forEach((t) => t.stop());
    });
  }
  cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  return { type: 'opened', url };
}

// CPU seconds of a process's descendants (the browser's processes, for
// this driver), from /proc.
function descendantSeconds(root) {
  const ticks = 100; // USER_HZ on Linux
  const kids = new Map();
  const cpu = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8'); } catch { continue; }
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const ppid = Number(f[1]);
    cpu.set(Number(d), (Number(f[11]) + Number(f[12])) / ticks);
    if (!kids.has(ppid)) kids.set(ppid, []);
    kids.get(ppid).push(Number(d));
  }
  let total = 0;
  const todo = [...(kids.get(root) ?? [])];
  while (todo.length) {
    const p = todo.pop();
    total += cpu.get(p) ?? 0;
    todo.push(...(kids.get(p) ?? []));
  }
  return total;
}

async function handle(m) {
  switch (m.cmd) {
    case 'open':
      return emit(await open(m));
    case 'wait': {
      const limit = m.timeout ?? 30000;
      try {
        if (m.text) {
          await page.waitForFunction(([sel, text]) => {
            const el = document.querySelector(sel);
            return !!el && el.textContent.includes(text);
          }, [m.selector, m.text], { timeout: limit, polling: 'raf' });
        } else {
          await page.waitForSelector(m.selector, { state: 'attached', timeout: limit });
        }
        const text = await page.$eval(m.selector, (el) => el.textContent);
        return emit({ type: 'waited', ok: true, text });
      } catch (e) {
        return emit({ type: 'waited', ok: false, text: String(e.message).split('\n')[0] });
      }
    }
    case 'click':
      await page.click(m.selector, { timeout: m.timeout ?? 15000 });
      return emit({ type: 'done' });
    case 'fill':
      await page.fill(m.selector, m.value, { timeout: m.timeout ?? 15000 });
      return emit({ type: 'done' });
    case 'eval':
      return emit({ type: 'value', value: await page.evaluate(`(${m.js})(${JSON.stringify(m.arg ?? null)})`) });
    case 'screenshot':
      fs.mkdirSync(path.dirname(m.path), { recursive: true });
      await page.screenshot({ path: m.path, fullPage: !!m.fullPage });
      return emit({ type: 'saved', path: m.path });
    case 'bridge': {
      const calls = bridge.calls.slice();
      if (m.clear) bridge.calls.length = 0;
      return emit({ type: 'bridge', calls });
    }
    case 'cpu': {
      const { metrics } = await cdp.send('Performance.getMetrics');
      const task = metrics.find((x) => x.name === 'TaskDuration');
      return emit({ type: 'cpu', taskSeconds: task ? task.value : 0, browserSeconds: descendantSeconds(process.pid) });
    }
    case 'fetch': {
      const init = { method: m.method ?? 'GET' };
      if (m.body !== undefined) {
        init.body = JSON.stringify(m.body);
        init.headers = { 'content-type': 'application/json', 'x-zarn-client': 'desktop', ...(m.headers ?? {}) };
      }
      const res = await fetch(m.url, init);
      const text = await res.text();
      let body = null;
      try { body = JSON.parse(text); } catch { body = text; }
      return emit({ type: 'fetched', status: res.status, body });
    }
    case 'trace':
      if (m.path) {
        fs.mkdirSync(path.dirname(m.path), { recursive: true });
        // ZARN_TRACE_CATEGORIES: fewer categories, less overhead (no JS sampling).
        const categories = process.env.ZARN_TRACE_CATEGORIES ? process.env.ZARN_TRACE_CATEGORIES.split(',') : undefined;
        await browser.startTracing(page, { path: m.path, screenshots: false, categories });
      } else {
        await browser.stopTracing();
      }
      return emit({ type: 'traced' });
    case 'exit':
      return finish(0);
    default:
      throw new Error(`unknown command ${m.cmd}`);
  }
}

let finished = false;
async function finish(code) {
  if (finished) return;
  finished = true;
  await browser.close().catch(() => {});
  calls.close();
  desktopServer.close();
  process.exit(code);
}

serveCommands(handle, finish, { type: 'ready', desktop: desktopOrigin });
