// The browser side of the remote link for the end-to-end tests and the
// benchmark: connects to the host through the fake control service's test
// relay (or, for the bare comparison, through signalling the driver
// carries), opens the ordered "zarn.v1" channel, and sends requests and
// reads replies the way the browser client's transport does: ids of 32
// lower-case hex characters, bodies {op, params, lowPriority} cut into
// pieces of at most 12,000 bytes sent as {id, chunk, last}, a pump that
// paces on the channel's buffered amount per class, replies reassembled by
// id, "cancelRead" for a running read once the host announced it.
//
// Unlike the real client, only 127.0.0.1 candidates leave the page, so that
// the tests stay on loopback, unless a connect asks for {anyCandidates}
// (for a PC that gathers on its own interfaces, as the real program does).
(() => {
  const PIECE = 12000;
  const LOW = 32768;
  const WATERMARK = [128, 96, 64, 48, 32].map((k) => k * 1024);
  const SLOTS = [12, 9, 7, 5, 1];
  const READS = new Set([
    'thread', 'threadItem', 'resolveNotice', 'attachment', 'threads', 'projects',
    'notices', 'models', 'voiceStatus', 'status', 'git',
  ]);
  const CONTROL = new Set(['decide', 'stop', 'receipt', 'endVisit', 'previewStop', 'speech.cancel']);

  let pc = null;
  let dc = null;
  let canCancel = false;
  const inflight = new Map(); // id -> entry
  const order = []; // entries not yet fully sent, oldest first
  const abandoned = new Set();
  let pumping = false;
  let stray = 0; // reply pieces for ids no longer in flight

  function hexId() {
    const b = crypto.getRandomValues(new Uint8Array(16));
    return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  }

  // As the client does: the engine's own base64 where it has one.
  const nativeBase64 = typeof Uint8Array.fromBase64 === 'function';

  function base64(bytes) {
    if (nativeBase64) return bytes.toBase64();
    let s = '';
    for (let i = 0; i < bytes.length; i += 4096) s += String.fromCharCode(...bytes.subarray(i, i + 4096));
    return btoa(s);
  }

  function unbase64(text) {
    if (nativeBase64) return Uint8Array.fromBase64(text);
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  function priority(op, params, lowPriority) {
    if (CONTROL.has(op)) return 0;
    const read = READS.has(op);
    if (read && lowPriority) return 4;
    if (op === 'thread' && params && params.preview) return 4;
    if (op === 'threads' || op === 'models' || op === 'voiceStatus') return 3;
    if (op === 'attachment' || op === 'git' || op === 'threadItem') return 2;
    if (op === 'thread' && params && params.cursor) return 2;
    return 1;
  }

  function inUse() {
    let n = abandoned.size;
    for (const e of inflight.values()) if (e.sentPieces > 0) n++;
    return n;
  }

  // Sends pieces: lowest class first, oldest first within a class; paces on
  // the buffered amount; yields after 8 pieces or 8 ms.
  function pump() {
    if (pumping || !dc || dc.readyState !== 'open') return;
    pumping = true;
    const began = performance.now();
    let pieces = 0;
    try {
      for (;;) {
        const ready = order
          .filter((e) => e.sentPieces > 0 || inUse() < SLOTS[e.priority])
          .sort((a, b) => a.priority - b.priority || a.seq - b.seq);
        const e = ready[0];
        if (!e) return;
        if (dc.bufferedAmount > WATERMARK[e.priority]) {
          setTimeout(() => pump(), 12);
          return;
        }
        if (pieces >= 8 || performance.now() - began >= 8) {
          setTimeout(() => pump(), 0);
          return;
        }
        const chunk = e.body.subarray(e.offset, e.offset + PIECE);
        e.offset += chunk.length;
        const last = e.offset >= e.body.length;
        dc.send(JSON.stringify({ id: e.id, chunk: base64(chunk), last }));
        e.sentPieces++;
        pieces++;
        if (last) {
          e.submitted = true;
          e.submittedAt = performance.now();
          order.splice(order.indexOf(e), 1);
        }
      }
    } finally {
      pumping = false;
    }
  }

  function onMessage(ev) {
    let p;
    try {
      p = JSON.parse(ev.data);
    } catch {
      return fail('回复格式无效');
    }
    const e = inflight.get(p.id);
    if (!e) {
      stray++;
      if (p.last) abandoned.delete(p.id);
      return;
    }
    const arrived = performance.now();
    const bytes = unbase64(p.chunk);
    e.decodeMs += performance.now() - arrived;
    if (bytes.length < 1 || bytes.length > PIECE) return fail('分片无效');
    if (!e.firstAt) e.firstAt = arrived;
    e.lastAt = arrived;
    e.arrivals.push(arrived - e.startedAt);
    e.parts.push(bytes);
    e.size += bytes.length;
    e.frames++;
    if (e.size > 80 * 1024 * 1024) return fail('消息过大');
    if (!p.last) return;
    inflight.delete(p.id);
    const joining = performance.now();
    const all = new Uint8Array(e.size);
    let at = 0;
    for (const part of e.parts) {
      all.set(part, at);
      at += part.length;
    }
    e.joinMs = performance.now() - joining;
    e.finish(all, p.timing || null);
  }

  function fail(reason) {
    for (const e of inflight.values()) e.reject(new Error(reason));
    inflight.clear();
    if (pc) pc.close();
  }

  async function digest(bytes) {
    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    return Array.from(d, (x) => x.toString(16).padStart(2, '0')).join('');
  }

  // One request; resolves with {reply?, bytes, frames, sha256?, timing, totalMs, firstMs, afterSubmitMs,
  // sentMs, lastMs, decodeMs, joinMs, parseMs, piecesMs}.
  function request(op, params, opts = {}) {
    if (!dc || dc.readyState !== 'open') return { id: null, done: Promise.reject(new Error('请先连接电脑')) };
    const body = { op, params: params || {} };
    if (opts.lowPriority) body.lowPriority = true;
    const e = {
      id: hexId(),
      op,
      read: READS.has(op),
      priority: priority(op, params, opts.lowPriority),
      seq: performance.now(),
      body: new TextEncoder().encode(JSON.stringify(body)),
      offset: 0,
      sentPieces: 0,
      submitted: false,
      parts: [],
      size: 0,
      frames: 0,
      decodeMs: 0,
      arrivals: [],
      startedAt: performance.now(),
    };
    e.done = new Promise((resolve, reject) => {
      e.reject = reject;
      e.finish = async (bytes, timing) => {
        const parsing = performance.now();
        const text = new TextDecoder().decode(bytes);
        const reply = JSON.parse(text);
        const now = performance.now();
        if (op === 'status' && reply.data && reply.data.cancelRead === true) canCancel = true;
        const out = {
          id: e.id,
          bytes: bytes.length,
          frames: e.frames,
          timing,
          totalMs: now - e.startedAt,
          firstMs: e.firstAt - e.startedAt,
          afterSubmitMs: now - e.submittedAt,
          // Where the page's time went: the request out, the reply's last
          // piece in, base64 decoding of all pieces, joining, UTF-8 and JSON.
          sentMs: e.submittedAt - e.startedAt,
          lastMs: e.lastAt - e.startedAt,
          decodeMs: e.decodeMs,
          joinMs: e.joinMs,
          parseMs: now - parsing,
          // Each reply piece's arrival, from the start.
          piecesMs: e.arrivals,
        };
        if (opts.summary) {
          out.sha256 = await digest(bytes);
          out.error = reply.error;
        } else {
          out.reply = reply;
        }
        resolve(out);
      };
    });
    inflight.set(e.id, e);
    order.push(e);
    pump();
    return e;
  }

  // Ends a started read without its reply, as the client does on an abort.
  function cancel(e) {
    if (!inflight.has(e.id)) return false;
    inflight.delete(e.id);
    const i = order.indexOf(e);
    if (i >= 0) order.splice(i, 1);
    if (!e.submitted) {
      if (e.sentPieces > 0) dc.send(JSON.stringify({ id: e.id, cancel: true }));
    } else if (e.read && e.frames === 0 && canCancel) {
      dc.send(JSON.stringify({ id: e.id, cancelRead: true }));
    } else {
      abandoned.add(e.id);
    }
    e.reject(new Error('已取消读取'));
    return true;
  }

  function keepLoopback(sdp) {
    return sdp
      .split('\r\n')
      .filter((l) => !l.startsWith('a=candidate:') || l.includes(' 127.0.0.1 '))
      .join('\r\n');
  }

  async function waitOpen(ms) {
    if (dc.readyState === 'open') return;
    await new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('数据通道连接超时，请检查网络及 TURN 配置')), ms);
      dc.onopen = () => {
        clearTimeout(t);
        resolve();
      };
      dc.onerror = () => reject(new Error('无法打开数据通道'));
    });
  }

  async function newPeer(opts) {
    // A media permission lets Chromium offer its 127.0.0.1 candidate.
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    stream.getTracks().forEach((t) => t.stop());
    pc = new RTCPeerConnection({ iceServers: opts.iceServers || [], iceTransportPolicy: opts.relayOnly ? 'relay' : 'all' });
    dc = pc.createDataChannel('zarn.v1', { ordered: true });
    dc.bufferedAmountLowThreshold = LOW;
    dc.onbufferedamountlow = () => pump();
    dc.onmessage = onMessage;
    dc.onclose = () => window.zarnEmit({ type: 'closed' });
    pc.onconnectionstatechange = () => window.zarnEmit({ type: 'state', state: pc.connectionState });
  }

  function gathered(ms) {
    return new Promise((resolve) => {
      const t = setTimeout(resolve, ms);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') {
          clearTimeout(t);
          resolve();
        }
      });
    });
  }

  // Through the fake control service: {control, login, trickle, iceServers, relayOnly}.
  async function connect(opts) {
    await newPeer(opts);
    const ws = new WebSocket(opts.control);
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('无法连接控制服务'));
    });
    const waiting = [];
    const inbox = [];
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.type === 'candidate') return onRemote(msg);
      const w = waiting.shift();
      w ? w(msg) : inbox.push(msg);
    };
    const next = () => (inbox.length ? Promise.resolve(inbox.shift()) : new Promise((r) => waiting.push(r)));
    const send = (o) => ws.send(JSON.stringify(o));
    let id = null;
    let remoteFrom = 0;
    let described = false;
    const early = []; // remote candidates that came before the answer
    const pending = [];
    const addRemote = (line) =>
      pending.push(line ? pc.addIceCandidate({ candidate: line, sdpMLineIndex: 0 }) : pc.addIceCandidate());
    function onRemote(msg) {
      if (msg.id !== id || msg.from !== remoteFrom) return;
      if (msg.candidate) remoteFrom++;
      const line = msg.candidate || '';
      if (!msg.candidate && !msg.done) return;
      described ? addRemote(line) : early.push(line);
    }

    const t0 = performance.now();
    const local = [];
    let localDone = false;
    let pushed = 0;
    let finished = false;
    // Sends the lines from `pushed` on whenever there is something new.
    const push = () => {
      if (!id || finished || (pushed === local.length && !localDone)) return;
      send({ type: 'candidates', id, from: pushed, candidates: local.slice(pushed), done: localDone });
      pushed = local.length;
      finished = localDone;
    };
    if (opts.trickle) {
      pc.onicecandidate = (e) => {
        if (!e.candidate) {
          localDone = true;
        } else if (e.candidate.candidate) {
          const line = e.candidate.candidate;
          if ((!opts.anyCandidates && !line.includes(' 127.0.0.1 ')) || local.includes(line)) return;
          local.push(line);
        }
        push();
      };
    }
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    if (opts.trickle) {
      send({ type: 'offer', login: opts.login, sdp: offer.sdp, trickle: true, ice: opts.iceServers || [] });
    } else {
      await gathered(6000);
      const sdp = opts.anyCandidates ? pc.localDescription.sdp : keepLoopback(pc.localDescription.sdp);
      send({ type: 'offer', login: opts.login, sdp, trickle: false, ice: opts.iceServers || [] });
    }
    const offered = await next();
    if (offered.type !== 'offered') throw new Error(offered.message || '协商失败');
    id = offered.id;
    push();
    const answer = await next();
    if (answer.type === 'denied') throw new Error('denied');
    if (answer.type !== 'answer') throw new Error('协商失败');
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    described = true;
    early.splice(0).forEach(addRemote);
    await waitOpen(15000);
    await Promise.all(pending);
    window.zarn.ws = ws;
    return { id, timing: answer.timing, openMs: performance.now() - t0 };
  }

  // Without our signalling: the driver carries the offer and the answer.
  async function bareOffer(opts) {
    await newPeer(opts);
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(6000);
    return keepLoopback(pc.localDescription.sdp);
  }
  async function bareAnswer(sdp) {
    await pc.setRemoteDescription({ type: 'answer', sdp });
    await waitOpen(15000);
  }

  // As the client does: leaving the page closes the link.
  window.addEventListener('pagehide', () => {
    if (pc) pc.close();
  });

  const started = new Map();
  window.zarn = {
    connect,
    bareOffer,
    bareAnswer,
    async call(op, params, opts) {
      return request(op, params, opts).done;
    },
    // Starts a request; resolves once its last piece went out.
    async start(op, params, opts) {
      const e = request(op, params, opts);
      started.set(e.id, e);
      e.done.catch(() => {});
      while (!e.submitted) await new Promise((r) => setTimeout(r, 1));
      return e.id;
    },
    cancel(id) {
      return cancel(started.get(id));
    },
    // 'reply', 'cancelled' (rejected), or 'pending' after ms.
    async outcome(id, ms) {
      const e = started.get(id);
      return Promise.race([
        e.done.then(() => 'reply', (err) => (err.message === '已取消读取' ? 'cancelled' : 'error:' + err.message)),
        new Promise((r) => setTimeout(() => r('pending'), ms)),
      ]);
    },
    canCancel: () => canCancel,
    stray: () => stray,
    inflight: () => inflight.size,
    closePeer() {
      pc.close();
    },
  };
})();
