// Device requests over one open data channel: pieces, priority classes and
// the pump, reply reassembly, deadlines, cancellation, timing records.
import {
  PIECE, SLOTS, WATERMARK, IN_FLIGHT_LIMIT, REQUEST_LIMIT, QUEUED_LIMIT, REPLY_LIMIT,
  RECEIVING_LIMIT, LARGE, PUMP_PIECES, PUMP_MS, PUMP_RETRY_MS, UPLOAD_RESTART, READS, TEXT,
  TransportError, classOf, deadlineOf, hexId, toBase64, fromBase64,
} from './rules.js';
import { bodySegments, segmentsSize, PieceSource } from './body.js';

const HOST_TIMINGS = ['queueMs', 'verifyMs', 'dispatchMs', 'marshalMs', 'sendMs', 'readWaitMs',
  'nativeMs', 'projectMs', 'nativeQueueMs', 'attachmentIndexMs'];
const decoder = new TextDecoder();

const realClock = {
  now: () => Date.now(),
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (t) => clearTimeout(t),
};

// Thread contract: single-threaded page code. `onEnd(reason)` is called
// once when a frame or a send error ends the link.
export class Channel {
  constructor(dc, { clock = realClock, random = globalThis.crypto, onEnd = () => {}, onSample = () => {} } = {}) {
    this.dc = dc;
    this.clock = clock;
    this.random = random;
    this.onEnd = onEnd;
    this.onSample = onSample;
    this.inflight = new Map();
    this.abandoned = new Set();
    this.canCancel = false;
    this.interrupted = false;
    this.closed = false;
    this.queued = 0;
    this.receiving = 0;
    this.metrics = [];
    this.seq = 0;
    this.pumpQueued = false;
    this.pumpTimer = null;
    dc.bufferedAmountLowThreshold = 32768;
    dc.onbufferedamountlow = () => this.schedule();
    dc.onmessage = (ev) => this.receive(ev.data);
  }

  inUse() {
    let n = this.abandoned.size;
    for (const e of this.inflight.values()) if (e.sent) n++;
    return n;
  }

  countClass(cls) {
    let n = 0;
    for (const e of this.inflight.values()) if ((e.cls === 0) === (cls === 0)) n++;
    return n;
  }

  call(op, params, transfer = {}) {
    if (this.closed || this.interrupted || this.dc.readyState !== 'open') {
      return Promise.reject(new TransportError(TEXT.notConnected));
    }
    const lowPriority = transfer.lowPriority === true;
    const cls = classOf(op, params, lowPriority);
    if (this.countClass(cls) >= IN_FLIGHT_LIMIT[cls]) return Promise.reject(new TransportError(TEXT.tooMany));
    let body;
    try { body = bodySegments(op, params, lowPriority, typeof transfer.begin === 'function'); } catch (e) { return Promise.reject(e); }
    const size = segmentsSize(body.segments);
    if (size > REQUEST_LIMIT || this.queued + size > QUEUED_LIMIT[cls]) return Promise.reject(new TransportError(TEXT.tooLarge));
    return new Promise((resolve, reject) => {
      const e = {
        id: hexId(this.random), op, read: READS.has(op), cls, seq: this.seq++, size, sent: false, submitted: false,
        large: size > LARGE || op === 'attachment', source: new PieceSource(body.segments, PIECE),
        pieces: [], total: 0, frames: 0, decodeMs: 0, host: {}, transfer, resolve, reject,
        startAt: this.clock.now(), firstAt: 0, timer: null, attachmentChars: 0, settled: false,
        lowPriority,
      };
      this.queued += size;
      this.inflight.set(e.id, e);
      this.arm(e, deadlineOf(op, params));
      const abort = e.read ? transfer.readSignal : transfer.signal;
      if (abort) {
        const onAbort = () => this.abortEntry(e);
        if (abort.aborted) { onAbort(); return; }
        abort.addEventListener('abort', onAbort, { once: true });
      }
      if (typeof transfer.begin === 'function') transfer.begin();
      this.schedule();
    });
  }

  arm(e, ms) {
    if (e.timer) this.clock.clearTimeout(e.timer);
    e.deadline = ms;
    e.timer = this.clock.setTimeout(() => this.expire(e), ms);
  }

  expire(e) {
    if (e.settled) return;
    if (e.read) { this.onSample(null); this.finish(e, new TransportError(TEXT.readTimeout), 'timeout'); return; }
    this.finish(e, new TransportError(e.submitted ? TEXT.unverified : TEXT.sendTimeout), 'timeout');
  }

  abortEntry(e) {
    if (e.settled) return;
    if (e.read) { this.finish(e, new TransportError(TEXT.readCancelled), 'cancelled'); return; }
    if (!e.submitted) this.finish(e, new TransportError(TEXT.uploadCancelled), 'cancelled');
  }

  // Ends an entry without its reply and tells the host what it must know.
  finish(e, err, result) {
    this.settle(e, result);
    if (e.sent && !e.submitted) this.sendControl({ id: e.id, cancel: true });
    else if (e.submitted && e.read) {
      if (e.frames === 0 && this.canCancel) this.sendControl({ id: e.id, cancelRead: true });
      else this.abandoned.add(e.id);
    }
    e.reject(err);
    this.schedule();
  }

  settle(e, result) {
    e.settled = true;
    if (e.timer) this.clock.clearTimeout(e.timer);
    this.inflight.delete(e.id);
    if (!e.submitted) this.queued -= e.size - (e.sentCount || 0);
    this.receiving -= e.total;
    if (e.read) this.record(e, result);
  }

  sendControl(frame) {
    if (this.closed) return;
    try { this.dc.send(JSON.stringify(frame)); } catch { this.end(TEXT.closed); }
  }

  schedule() {
    if (this.pumpQueued || this.closed) return;
    this.pumpQueued = true;
    queueMicrotask(() => { this.pumpQueued = false; this.pump(); });
  }

  pick() {
    let best = null;
    let used = this.inUse();
    for (const e of this.inflight.values()) {
      if (e.submitted) continue;
      if (!e.sent && used >= SLOTS[e.cls]) continue;
      if (!best || e.cls < best.cls || (e.cls === best.cls && e.seq < best.seq)) best = e;
    }
    return best;
  }

  pump() {
    if (this.closed || this.interrupted || this.pumpTimer) return;
    const start = this.clock.now();
    for (let n = 0; ; n++) {
      const e = this.pick();
      if (!e) return;
      if (n >= PUMP_PIECES || this.clock.now() - start >= PUMP_MS) {
        this.pumpTimer = this.clock.setTimeout(() => { this.pumpTimer = null; this.pump(); }, 0);
        return;
      }
      if (this.dc.bufferedAmount > WATERMARK[e.cls]) {
        this.pumpTimer = this.clock.setTimeout(() => { this.pumpTimer = null; this.pump(); }, PUMP_RETRY_MS);
        return;
      }
      const piece = e.source.next();
      const last = e.source.done();
      try {
        this.dc.send(JSON.stringify({ id: e.id, chunk: toBase64(piece.bytes), last }));
      } catch {
        this.end(TEXT.closed);
        return;
      }
      e.sent = true;
      e.sentCount = (e.sentCount || 0) + piece.bytes.length;
      this.queued -= piece.bytes.length;
      if (piece.attachmentChars) {
        const before = Math.floor(e.attachmentChars / UPLOAD_RESTART);
        e.attachmentChars += piece.attachmentChars;
        if (typeof e.transfer.progress === 'function') e.transfer.progress(0, e.attachmentChars);
        if (Math.floor(e.attachmentChars / UPLOAD_RESTART) > before) this.arm(e, e.deadline);
      }
      if (last) {
        e.submitted = true;
        e.submitAt = this.clock.now();
        if (!e.read) this.arm(e, e.deadline);
        if (typeof e.transfer.commit === 'function') e.transfer.commit();
      }
    }
  }

  receive(text) {
    if (this.closed) return;
    let f;
    try { f = JSON.parse(typeof text === 'string' ? text : decoder.decode(text)); } catch { this.end(TEXT.badPiece); return; }
    if (!f || typeof f !== 'object' || typeof f.id !== 'string') { this.end(TEXT.badPiece); return; }
    const e = this.inflight.get(f.id);
    if (!e) {
      if (f.last === true && this.abandoned.delete(f.id)) this.schedule();
      return;
    }
    const t0 = this.clock.now();
    let bytes;
    try { bytes = fromBase64(f.chunk); } catch { this.end(TEXT.badPiece); return; }
    if (bytes.length < 1 || bytes.length > PIECE) { this.end(TEXT.badPiece); return; }
    if (e.total + bytes.length > REPLY_LIMIT || this.receiving + bytes.length > RECEIVING_LIMIT) {
      this.end(TEXT.replyTooLarge);
      return;
    }
    if (!e.firstAt) e.firstAt = t0;
    e.pieces.push(bytes);
    e.total += bytes.length;
    this.receiving += bytes.length;
    e.frames++;
    if (typeof e.transfer.onProgress === 'function') e.transfer.onProgress(e.total);
    if (f.timing && typeof f.timing === 'object') {
      for (const k of HOST_TIMINGS) if (Number.isSafeInteger(f.timing[k]) && f.timing[k] >= 0) e.host[k] = f.timing[k];
    }
    e.decodeMs += this.clock.now() - t0;
    if (f.last !== true) return;
    const joined = new Uint8Array(e.total);
    let at = 0;
    for (const p of e.pieces) { joined.set(p, at); at += p.length; }
    let r;
    try { r = JSON.parse(decoder.decode(joined)); } catch { this.end(TEXT.badPiece); return; }
    if (!r || typeof r !== 'object') { this.end(TEXT.badPiece); return; }
    if (typeof r.error === 'string' && r.error) {
      this.settle(e, 'error');
      e.reject(new TransportError(r.error));
    } else {
      if (e.op === 'status') this.canCancel = !!(r.data && r.data.cancelRead === true);
      this.settle(e, 'ok');
      e.resolve(r.data === undefined ? null : r.data);
    }
    this.schedule();
  }

  record(e, result) {
    const now = this.clock.now();
    const rec = {
      op: e.op, id: e.id, bytes: e.total, frames: e.frames, lowPriority: e.lowPriority, result,
      queuedMs: e.submitAt ? e.submitAt - e.startAt : now - e.startAt,
      firstMs: e.firstAt ? e.firstAt - e.startAt : 0,
      receiveMs: e.firstAt ? now - e.firstAt : 0, decodeMs: e.decodeMs, totalMs: now - e.startAt, host: { ...e.host },
    };
    this.metrics.push(rec);
    if (this.metrics.length > 64) this.metrics.shift();
    if (result === 'ok') this.onSample({ firstMs: rec.firstMs, bytes: rec.bytes, receiveMs: rec.receiveMs });
    if (typeof e.transfer.onTiming === 'function') e.transfer.onTiming(rec);
  }

  // Link interrupted: reads and requests not fully sent fail; submitted
  // mutations keep waiting for their reply.
  interrupt() {
    this.interrupted = true;
    for (const e of [...this.inflight.values()]) {
      if (e.read || !e.submitted) this.finish(e, new TransportError(TEXT.interrupted), 'error');
    }
  }

  resume() {
    this.interrupted = false;
    this.schedule();
  }

  // Fails everything in flight with the reason; the owner closes the peer.
  close(reason = TEXT.closed) {
    if (this.closed) return;
    this.closed = true;
    if (this.pumpTimer) this.clock.clearTimeout(this.pumpTimer);
    for (const e of [...this.inflight.values()]) {
      this.settle(e, 'error');
      e.reject(new TransportError(reason));
    }
    this.abandoned.clear();
  }

  end(reason) {
    if (this.closed) return;
    this.close(reason);
    this.onEnd(reason);
  }

  busy() {
    for (const e of this.inflight.values()) if (e.large) return true;
    return false;
  }
}
