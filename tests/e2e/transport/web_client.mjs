// Headless Chromium running the real front-end from the fake control
// service's own origin, for the transport script's end-to-end tests. One
// JSON object per line over stdin/stdout, in the order the commands came.
//
//   node web_client.mjs <origin>
//
// In: {"cmd":"call","op","params","opts"} -> {"type":"reply","data"|"error"};
// {"cmd":"start","key","op","params","opts"} -> {"type":"started"} (a read
// with its own abort signal); {"cmd":"cancel","key"} -> {"type":"cancelled"};
// {"cmd":"outcome","key"} -> {"type":"outcome","data"|"error"};
// {"cmd":"control","url"} -> {"type":"control","status","body"} (a GET of the test API);
// {"cmd":"exit"}. At any time: {"type":"state","state"} for the page's
// "zarn-transport-state" events.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { emit, serveCommands } from '../driver.mjs';

const origin = process.argv[2];
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zarn-web-chromium-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream'],
});
let finished = false;
async function finish(code) {
  if (finished) return;
  finished = true;
  await context.close().catch(() => {});
  fs.rmSync(userDataDir, { recursive: true, force: true });
  process.exit(code);
}
const page = context.pages()[0] ?? (await context.newPage());
await page.exposeFunction('zarnEmit', emit);
await page.goto(origin + '/');
await page.evaluate(async () => {
  // A media permission lets Chromium offer its 127.0.0.1 candidate.
  const s = await navigator.mediaDevices.getUserMedia({ audio: true });
  s.getTracks().forEach((t) => t.stop());
  window.addEventListener('zarn-transport-state', (e) => window.zarnEmit({ type: 'state', state: e.detail }));
  window.zarnTest = { running: new Map() };
});


async function handle(m) {
  switch (m.cmd) {
    case 'call':
      return emit({ type: 'reply', ...(await page.evaluate(([op, p, o]) =>
        window.zarnRemote.call(op, p, o).then((data) => ({ data }), (e) => ({ error: e.message })), [m.op, m.params ?? {}, m.opts ?? {}])) });
    case 'start':
      await page.evaluate(([key, op, p, o]) => {
        const ctl = new AbortController();
        const done = window.zarnRemote.call(op, p, { ...o, readSignal: ctl.signal }).then((data) => ({ data }), (e) => ({ error: e.message }));
        window.zarnTest.running.set(key, { ctl, done });
      }, [m.key, m.op, m.params ?? {}, m.opts ?? {}]);
      return emit({ type: 'started' });
    case 'cancel':
      await page.evaluate((key) => window.zarnTest.running.get(key).ctl.abort(), m.key);
      return emit({ type: 'cancelled' });
    case 'outcome':
      return emit({ type: 'outcome', ...(await page.evaluate((key) => window.zarnTest.running.get(key).done, m.key)) });
    case 'control': {
      const res = await fetch(m.url);
      return emit({ type: 'control', status: res.status, body: await res.json() });
    }
    case 'exit':
      return finish(0);
    default:
      throw new Error(`unknown command ${m.cmd}`);
  }
}

serveCommands(handle, finish, { type: 'ready' });

