// A local stand-in for the model provider's Responses API, so that tests run
// real Codex turns offline. Node 18+, no packages.
//
//   node tests/fakes/fake-model-server.mjs [--port 0] [--script FILE]
//
// Listens on 127.0.0.1 and prints one line {"port": N} once listening.
//   POST /v1/responses  200 text/event-stream, chosen by the script
//   GET  /requests      JSON array of the /v1/responses request bodies so far
//   POST /reset         forgets them
//
// The script (re-read on every request, so a test may change it between
// turns) is a JSON list of rules; the first that matches answers:
//   {"match": "text",        substring of the last user message or tool output
//                            (absent or "": any request)
//    "events": [{...}, ...], objects sent as `event: <type>` + `data: <json>`
//    "sample": "text.sse",   or a stream file from tests/fakes/sse/ (or a path)
//    "status": 500, "body": "fake 500",   or an HTTP error instead of a stream
//    "delayMs": n,           wait before answering
//    "eventDelayMs": n,      wait between events
//    "hang": true}           keep the stream open after the events
// No rule matches (or no script): a plain text reply "ok".
// The text matched is found by walking the request's input backwards past
// developer messages (and anything else) to the last user message or tool
// output: a still-running command adds a developer message after its output.
//
// Codex finds this server through CODEX_HOME/config.toml; see codex-home.sh.

import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const sampleDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'sse');
const maxBodyBytes = 64 * 1024 * 1024;

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const port = Number(option('--port', '0'));
const scriptFile = option('--script', '');
const requests = [];
let responseCount = 0;
const open = new Set();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function textOf(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((c) => (c && typeof c.text === 'string' ? c.text : '')).join('');
  return content == null ? '' : JSON.stringify(content);
}

function lastText(body) {
  const input = Array.isArray(body?.input) ? body.input : [];
  for (let i = input.length - 1; i >= 0; i--) {
    const item = input[i] || {};
    if (item.type === 'function_call_output' || item.type === 'custom_tool_call_output') {
      return textOf(item.output);
    }
    if ((item.type === 'message' || item.type === undefined) && item.role === 'user') {
      return textOf(item.content);
    }
  }
  return '';
}

function loadRules() {
  if (!scriptFile) return [];
  try {
    const rules = JSON.parse(readFileSync(scriptFile, 'utf8'));
    return Array.isArray(rules) ? rules : [];
  } catch (err) {
    process.stderr.write(`fake-model-server: ${scriptFile}: ${err.message}\n`);
    return [];
  }
}

function textEvents(text) {
  const n = ++responseCount;
  const id = `msg_fake_${n}`;
  const done = { type: 'message', id, role: 'assistant', status: 'completed', content: [{ type: 'output_text', text, annotations: [] }] };
  return [
    { type: 'response.created', response: { id: `resp_fake_${n}` } },
    { type: 'response.output_item.added', output_index: 0, item: { ...done, status: 'in_progress', content: [] } },
    { type: 'response.output_text.delta', item_id: id, output_index: 0, content_index: 0, delta: text },
    { type: 'response.output_item.done', output_index: 0, item: done },
    { type: 'response.completed', response: { id: `resp_fake_${n}`, usage: { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 1, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 11 } } },
  ];
}

// SSE records (each ending in a blank line) for the chosen rule.
function recordsOf(rule) {
  if (rule.sample) {
    const file = path.isAbsolute(rule.sample) ? rule.sample : path.join(sampleDir, rule.sample);
    return readFileSync(file, 'utf8').split(/\n\n+/).filter((r) => r.trim() !== '').map((r) => `${r}\n\n`);
  }
  const events = Array.isArray(rule.events) ? rule.events : textEvents('ok');
  return events.map((e) => (typeof e?.type === 'string' ? `event: ${e.type}\n` : '') + `data: ${JSON.stringify(e)}\n\n`);
}

async function answer(res, body) {
  const text = lastText(body);
  const rule = loadRules().find((r) => r && (!r.match || text.includes(r.match))) || {};
  if (rule.delayMs) await sleep(rule.delayMs);
  if (rule.status && rule.status !== 200) {
    res.writeHead(rule.status, { 'content-type': 'text/plain' });
    res.end(rule.body ?? `fake ${rule.status}`);
    return;
  }
  const records = recordsOf(rule);
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  for (const record of records) {
    if (res.destroyed) return;
    res.write(record);
    if (rule.eventDelayMs) await sleep(rule.eventDelayMs);
  }
  if (!rule.hang) res.end();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size > maxBodyBytes) req.destroy();
    else chunks.push(c);
  });
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const send = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (req.method === 'GET' && url.pathname === '/requests') return send(200, requests);
    if (req.method === 'POST' && url.pathname === '/reset') {
      requests.length = 0;
      return send(200, {});
    }
    if (req.method === 'POST' && url.pathname === '/v1/responses') {
      let body;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        return send(400, { error: { message: 'request body is not JSON' } });
      }
      requests.push(body);
      open.add(res);
      res.on('close', () => open.delete(res));
      answer(res, body).catch((err) => {
        process.stderr.write(`fake-model-server: ${err.stack || err}\n`);
        res.destroy();
      });
      return undefined;
    }
    return send(404, { error: { message: `no route ${req.method} ${url.pathname}` } });
  });
});

server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
});

// Held streams and keep-alive connections would delay a graceful close.
function shutdown() {
  for (const res of open) res.destroy();
  server.closeAllConnections();
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
