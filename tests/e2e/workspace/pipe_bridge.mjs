// The desktop binding for a page outside the window: each call of the page
// runtime, (binding id, op, params text), becomes one exchange on the
// instance pipe (a Unix socket on Linux): the request {"Version","Op",
// "Params"} as compact JSON and a line feed, answered by one JSON reply and
// a line feed. What the window's binding answers itself (its own window
// operations) is answered here the same way, without a window.
//
//   const bridge = new PipeBridge('/run/user/1000/zarn-....sock');
//   const text = await bridge.call(0x5a41524e, 'status', '{}');  // '{"data":{...}}'
//   bridge.calls  // [{op, ms, bytes, syncMode, afterSeq, threadId, at, failed?}], one per pipe exchange
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export const BINDING_ID = 0x5a41524e;
const SESSION_IPC = 3;
const EXCHANGE_MS = 110000;
const REPLY_LIMIT = 100 << 20;

// The window's own sentences for what needs a window.
const LOST = '与本机后台连接中断，已提交操作请先核实';
const RAW_LOST = '与本机后台连接中断，请刷新后重试';
const BAD_REQUEST = '请求格式无效';
const NOT_YET = '此功能尚未包含在此版本中';
const WINDOW_ONLY = {
  minimiseTray: '后台不可用，窗口已保留',
  applyCodex: '请通过本机文件选择器指定 Codex',
  openWebsite: '请从项目中打开网站',
  pickFolder: '无法选择目录',
  focusSharedDesktop: '无法确认 Codex 共享状态，请稍后重试',
  uploadPart: NOT_YET, uploadCancel: NOT_YET, uploadSubmit: NOT_YET, saveAttachment: NOT_YET,
  diagnosticPreview: NOT_YET, diagnosticSave: NOT_YET,
};
// Answered as the agent's bytes, not re-encoded.
const RAW = new Set(['threads', 'thread', 'attachment']);

function requestVersion(op, params) {
  const p = params || {};
  return op === 'send' && ((p.nativeQueue ?? null) !== null || (p.nativeQueueStart ?? null) !== null) ? 2 : 1;
}

// One request and its reply's text (the line feed removed).
export function exchange(socketPath, op, params, limitMs = EXCHANGE_MS) {
  return new Promise((resolve, reject) => {
    const conn = net.connect(socketPath);
    const chunks = [];
    let size = 0;
    const timer = setTimeout(() => conn.destroy(new Error('timeout')), limitMs);
    conn.on('connect', () => {
      conn.write(JSON.stringify({ Version: requestVersion(op, params), Op: op, Params: params ?? null }) + '\n');
    });
    conn.on('data', (d) => {
      chunks.push(d);
      size += d.length;
      if (size > REPLY_LIMIT) conn.destroy(new Error('reply too large'));
      // Compact JSON holds no raw line feed: the first one ends the reply.
      if (d.includes(10)) conn.end();
    });
    conn.on('error', (e) => { clearTimeout(timer); reject(e); });
    conn.on('close', () => {
      clearTimeout(timer);
      const text = Buffer.concat(chunks).toString('utf8');
      const end = text.indexOf('\n');
      if (end < 0) return reject(new Error('no reply'));
      resolve(text.slice(0, end));
    });
  });
}

// A socket path too long for sun_path (108 bytes) is reached through its
// folder's descriptor, as the background itself does.
function reachable(socketPath) {
  if (Buffer.byteLength(socketPath) < 108) return socketPath;
  const dir = fs.openSync(path.dirname(socketPath), fs.constants.O_RDONLY | fs.constants.O_DIRECTORY);
  return `/proc/self/fd/${dir}/${path.basename(socketPath)}`;
}

export class PipeBridge {
  constructor(socketPath) {
    this.socketPath = reachable(socketPath);
    this.calls = [];
  }

  async call(id, op, paramsText) {
    if (id !== BINDING_ID) return JSON.stringify({ error: BAD_REQUEST });
    let params;
    try { params = JSON.parse(paramsText); } catch { return JSON.stringify({ error: BAD_REQUEST }); }
    if (params !== null && (typeof params !== 'object' || Array.isArray(params))) return JSON.stringify({ error: BAD_REQUEST });
    if (op === 'releaseTray') return JSON.stringify({ data: true });
    if (op === 'pickCodex') return JSON.stringify({ error: params && Object.keys(params).length ? WINDOW_ONLY.applyCodex : NOT_YET });
    if (op in WINDOW_ONLY) return JSON.stringify({ error: WINDOW_ONLY[op] });
    const started = performance.now();
    let text;
    try {
      text = await exchange(this.socketPath, op, RAW.has(op) ? params : (params ?? {}));
    } catch (e) {
      this.calls.push({ op, ms: performance.now() - started, bytes: 0, at: Date.now(), failed: String(e.message) });
      return JSON.stringify({ error: RAW.has(op) ? RAW_LOST : LOST });
    }
    const record = { op, ms: performance.now() - started, bytes: Buffer.byteLength(text), at: Date.now() };
    if (op === 'thread') {
      record.afterSeq = params && params.afterSeq !== undefined ? params.afterSeq : null;
      record.threadId = params && params.threadId;
      const m = /"syncMode":"(\w+)"/.exec(text.slice(0, 4096)) ?? /"syncMode":"(\w+)"/.exec(text);
      record.syncMode = m ? m[1] : null;
    }
    this.calls.push(record);
    if (RAW.has(op)) return text[0] === '{' ? text : JSON.stringify({ error: RAW_LOST });
    let reply;
    try { reply = JSON.parse(text); } catch { return JSON.stringify({ error: LOST }); }
    // A background older than this window marks its status as such.
    if (op === 'status' && (reply.sessionIPC ?? 0) < SESSION_IPC && reply.data && typeof reply.data === 'object') {
      reply.data.legacyBackground = true;
    }
    const out = {};
    if (reply.data !== undefined && reply.data !== null) out.data = reply.data;
    if (reply.error) out.error = reply.error;
    return JSON.stringify(out);
  }
}
