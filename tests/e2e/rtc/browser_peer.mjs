// A browser peer for the WebRTC adapter's tests: headless Chromium offers an
// ordered "zarn.v1" data channel, and this script relays the signalling over
// its stdin/stdout, one JSON object per line.
//
//   node browser_peer.mjs '{"trickle":true,"iceServers":[],"relayOnly":false}'
//
// Out (stdout): {"type":"offer","sdp"}, {"type":"candidate","candidate","mline"}
// ("" = end of gathering), {"type":"state","state"}, {"type":"open","label"},
// {"type":"close","label"}, {"type":"message","label","data"} (only when
// echo is off), {"type":"sent","count"}, {"type":"ready"}, {"type":"error","message"}.
// In (stdin): {"type":"answer","sdp"}, {"type":"candidate","candidate","mline"},
// {"cmd":"send","count","size"} (browser sends count messages of size bytes,
// pacing on bufferedAmount), {"cmd":"openChannel","label"}, {"cmd":"echo","on"},
// {"cmd":"sendText","text"} (one text message on the main channel, as given),
// {"cmd":"sendBinary"} (one binary message on the main channel), {"cmd":"closeChannel"}, {"cmd":"closePeer"}, {"cmd":"crashPage"}, {"cmd":"closePage"},
// {"cmd":"exit"}. The page echoes every text message on "zarn.v1" unless echo is off.
// The script ends on "exit" or when stdin closes.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { emit, failure, serveCommands } from '../driver.mjs';

const options = JSON.parse(process.argv[2] ?? '{}');

// Runs inside the page.
const pageScript = () => {
  const channels = new Map();
  let pc;
  let echo = true;

  function watch(ch) {
    const n = channels.size;
    channels.set(n, ch);
    ch.onopen = () => window.zarnEmit({ type: 'open', label: ch.label, n });
    ch.onclose = () => window.zarnEmit({ type: 'close', label: ch.label, n });
    ch.onmessage = (e) => {
      if (ch.label !== 'zarn.v1') return;
      if (echo) ch.send(e.data);
      else window.zarnEmit({ type: 'message', label: ch.label, data: e.data });
    };
  }

  window.zarn = {
    async start(opts) {
      // A media permission lets Chromium offer its 127.0.0.1 candidate
      // instead of an mDNS name the host cannot resolve.
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      stream.getTracks().forEach((t) => t.stop());
      pc = new RTCPeerConnection({
        iceServers: opts.iceServers ?? [],
        iceTransportPolicy: opts.relayOnly ? 'relay' : 'all',
      });
      pc.onconnectionstatechange = () => window.zarnEmit({ type: 'state', state: pc.connectionState });
      const main = pc.createDataChannel('zarn.v1', { ordered: true });
      watch(main);
      window.zarn.main = main;
      const gathered = new Promise((resolve) => {
        pc.onicecandidate = (e) => {
          if (opts.trickle) {
            window.zarnEmit({
              type: 'candidate',
              candidate: e.candidate ? e.candidate.candidate : '',
              mline: e.candidate ? e.candidate.sdpMLineIndex : 0,
            });
          }
          if (!e.candidate) resolve();
        };
      });
      await pc.setLocalDescription(await pc.createOffer());
      if (!opts.trickle) await gathered;
      window.zarnEmit({ type: 'offer', sdp: pc.localDescription.sdp });
    },
    async answer(sdp) {
      await pc.setRemoteDescription({ type: 'answer', sdp });
    },
    async candidate(candidate, mline) {
      await pc.addIceCandidate({ candidate, sdpMid: null, sdpMLineIndex: mline });
    },
    async send(count, size) {
      const ch = window.zarn.main;
      ch.bufferedAmountLowThreshold = 256 * 1024;
      for (let i = 0; i < count; i++) {
        if (ch.bufferedAmount > 1024 * 1024) {
          await new Promise((resolve) => { ch.onbufferedamountlow = resolve; });
        }
        const head = `b${i}:`;
        ch.send(head + 'y'.repeat(Math.max(0, size - head.length)));
      }
      return count;
    },
    sendText(text) {
      window.zarn.main.send(text);
    },
    sendBinary() {
      window.zarn.main.send(new Uint8Array([1, 2, 3]));
    },
    openChannel(label) {
      watch(pc.createDataChannel(label, { ordered: true }));
    },
    setEcho(on) {
      echo = on;
    },
    closeChannel() {
      window.zarn.main.close();
    },
    closePeer() {
      pc.close();
    },
  };
};

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>zarn rtc peer</title>');
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/`;

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zarn-rtc-chromium-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--allow-loopback-in-peer-connection',
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
  ],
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
await page.evaluate(pageScript);

async function handle(msg) {
  if (msg.type === 'answer') return page.evaluate((sdp) => window.zarn.answer(sdp), msg.sdp);
  if (msg.type === 'candidate') {
    return page.evaluate(([c, m]) => window.zarn.candidate(c, m), [msg.candidate, msg.mline ?? 0]);
  }
  switch (msg.cmd) {
    case 'send': {
      const count = await page.evaluate(([n, s]) => window.zarn.send(n, s), [msg.count, msg.size]);
      return emit({ type: 'sent', count });
    }
    case 'sendText':
      return page.evaluate((t) => window.zarn.sendText(t), msg.text);
    case 'sendBinary':
      return page.evaluate(() => window.zarn.sendBinary());
    case 'openChannel':
      return page.evaluate((l) => window.zarn.openChannel(l), msg.label);
    case 'echo':
      await page.evaluate((on) => window.zarn.setEcho(on), !!msg.on);
      return emit({ type: 'ready' });
    case 'closeChannel':
      return page.evaluate(() => window.zarn.closeChannel());
    case 'closePeer':
      return page.evaluate(() => window.zarn.closePeer());
    case 'crashPage':
      // The renderer dies without a word on the wire: a vanished peer.
      return page.goto('chrome://crash').catch(() => {});
    case 'closePage':
      return page.close();
    case 'exit':
      return finish(0);
    default:
      throw new Error(`unknown command ${JSON.stringify(msg)}`);
  }
}

serveCommands(handle, finish);

try {
  await page.evaluate((opts) => window.zarn.start(opts), options);
} catch (err) {
  emit(failure(err));
}
