// Headless Chromium as a remote client of the PC, for the remote link's
// end-to-end tests and benchmark. The page (remote_page.js) does the
// client's side of the link; this script relays commands and results over
// stdin/stdout, one JSON object per line, in the order the commands came.
//
//   node remote_client.mjs
//
// In: {"cmd":"connect","control","login","trickle","iceServers","relayOnly"},
// {"cmd":"bareOffer","iceServers"}, {"cmd":"bareAnswer","sdp"},
// {"cmd":"call","op","params","opts"}, {"cmd":"repeat","op","params","opts","count"},
// {"cmd":"start","op","params","opts"}, {"cmd":"cancel","id"}, {"cmd":"outcome","id","ms"},
// {"cmd":"control","url","method","body"}, {"cmd":"stray"}, {"cmd":"closePeer"}, {"cmd":"closePage"}, {"cmd":"exit"}.
// Out: {"type":"ready"} once the page is loaded, then per command
// "connected", "offer", "reply", "repeated", "started", "cancelled",
// "outcome", "control", "stray", "pageClosed", or {"type":"error","message"};
// and at any time {"type":"state","state"} and {"type":"closed"}.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { emit, serveCommands } from '../driver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageScript = fs.readFileSync(path.join(here, 'remote_page.js'), 'utf8');

const server = http.createServer((req, res) => {
  if (req.url === '/remote_page.js') {
    res.writeHead(200, { 'content-type': 'text/javascript' });
    return res.end(pageScript);
  }
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><meta charset="utf-8"><title>zarn remote</title><script src="/remote_page.js"></script>');
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/`;

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zarn-remote-chromium-'));
const args = [
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--allow-loopback-in-peer-connection',
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
];
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args,
});

let finished = false;
async function finish(code) {
  if (finished) return;
  finished = true;
  await context.close().catch(() => {});
  server.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
  process.exit(code);
}

const page = context.pages()[0] ?? (await context.newPage());
await page.exposeFunction('zarnEmit', emit);
await page.goto(url);

async function control(msg) {
  const res = await fetch(msg.url, {
    method: msg.method ?? 'GET',
    headers: { 'content-type': 'application/json' },
    body: msg.body === undefined ? undefined : JSON.stringify(msg.body),
  });
  return { type: 'control', status: res.status, body: await res.json() };
}

async function handle(msg) {
  switch (msg.cmd) {
    case 'connect':
      return emit({ type: 'connected', ...(await page.evaluate((o) => window.zarn.connect(o), msg)) });
    case 'bareOffer':
      return emit({ type: 'offer', sdp: await page.evaluate((o) => window.zarn.bareOffer(o), msg) });
    case 'bareAnswer':
      await page.evaluate((sdp) => window.zarn.bareAnswer(sdp), msg.sdp);
      return emit({ type: 'connected' });
    case 'call':
      return emit({
        type: 'reply',
        ...(await page.evaluate(([op, p, o]) => window.zarn.call(op, p, o), [msg.op, msg.params ?? {}, msg.opts ?? {}])),
      });
    case 'repeat': {
      const results = await page.evaluate(
        async ([op, p, o, n]) => {
          const out = [];
          for (let i = 0; i < n; i++) {
            const r = await window.zarn.call(op, p, o);
            delete r.reply;
            out.push(r);
          }
          return out;
        },
        [msg.op, msg.params ?? {}, msg.opts ?? {}, msg.count ?? 1],
      );
      return emit({ type: 'repeated', results });
    }
    case 'start':
      return emit({
        type: 'started',
        id: await page.evaluate(([op, p, o]) => window.zarn.start(op, p, o), [msg.op, msg.params ?? {}, msg.opts ?? {}]),
      });
    case 'cancel':
      return emit({ type: 'cancelled', ok: await page.evaluate((id) => window.zarn.cancel(id), msg.id) });
    case 'outcome':
      return emit({
        type: 'outcome',
        id: msg.id,
        outcome: await page.evaluate(([id, ms]) => window.zarn.outcome(id, ms), [msg.id, msg.ms ?? 1000]),
      });
    case 'control':
      return emit(await control(msg));
    case 'stray':
      return emit({ type: 'stray', count: await page.evaluate(() => window.zarn.stray()) });
    case 'closePeer':
      return page.evaluate(() => window.zarn.closePeer());
    case 'closePage':
      await page.close();
      return emit({ type: 'pageClosed' });
    case 'exit':
      return finish(0);
    default:
      throw new Error(`unknown command ${JSON.stringify(msg)}`);
  }
}

serveCommands(handle, finish, { type: 'ready' });
