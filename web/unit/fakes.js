// Fakes of the page's peers: a clock, a data channel, RTCPeerConnection
// and fetch.
import { webcrypto } from 'node:crypto';

export const random = webcrypto;

export class FakeClock {
  constructor() { this.t = 1000; this.timers = new Map(); this.next = 1; }
  now = () => this.t;
  setTimeout = (f, ms) => { const id = this.next++; this.timers.set(id, { at: this.t + Math.max(0, ms), f }); return id; };
  clearTimeout = (id) => { this.timers.delete(id); };
  async advance(ms) {
    const end = this.t + ms;
    for (;;) {
      let due = null;
      for (const [id, tm] of this.timers) if (tm.at <= end && (!due || tm.at < due[1].at)) due = [id, tm];
      if (!due) break;
      this.timers.delete(due[0]);
      this.t = Math.max(this.t, due[1].at);
      due[1].f();
      await flush();
    }
    this.t = end;
    await flush();
  }
}

export const flush = () => new Promise((r) => setImmediate(r));

export class FakeChannel extends EventTarget {
  constructor() {
    super();
    this.readyState = 'open';
    this.bufferedAmount = 0;
    this.sent = [];
    this.label = 'zarn.v1';
  }
  send(text) {
    if (this.readyState !== 'open') throw new Error('closed');
    this.sent.push(JSON.parse(text));
  }
  // The frames sent for one request id, decoded into the request body.
  bodyOf(id) {
    const parts = this.sent.filter((f) => f.id === id && typeof f.chunk === 'string');
    return JSON.parse(Buffer.concat(parts.map((f) => Buffer.from(f.chunk, 'base64'))).toString('utf8'));
  }
  ids() { return [...new Set(this.sent.filter((f) => f.chunk).map((f) => f.id))]; }
  reply(id, value, { pieceSize = 12000, timing } = {}) {
    const bytes = Buffer.from(JSON.stringify(value));
    for (let at = 0; at < bytes.length; at += pieceSize) {
      const last = at + pieceSize >= bytes.length;
      this.onmessage({ data: JSON.stringify({ id, chunk: bytes.subarray(at, at + pieceSize).toString('base64'), last, timing }) });
    }
  }
  open() { this.readyState = 'open'; this.dispatchEvent(new Event('open')); }
  close() { this.readyState = 'closed'; this.dispatchEvent(new Event('close')); }
}

// A peer connection whose channel opens once the remote description is set.
export function fakePeerClass(log) {
  return class FakePeer extends EventTarget {
    constructor(config) {
      super();
      this.config = config;
      this.connectionState = 'new';
      this.iceGatheringState = 'new';
      this.localDescription = null;
      log.peers.push(this);
    }
    createDataChannel(label, opts) {
      this.channel = new FakeChannel();
      this.channel.readyState = 'connecting';
      this.channel.label = label;
      this.channel.options = opts;
      return this.channel;
    }
    async createOffer() { return { type: 'offer', sdp: 'v=0 offer' }; }
    async setLocalDescription(d) {
      this.localDescription = d;
      queueMicrotask(() => { this.iceGatheringState = 'complete'; this.dispatchEvent(new Event('icegatheringstatechange')); });
    }
    async setRemoteDescription(d) {
      this.remote = d;
      if (log.openChannels !== false) queueMicrotask(() => { this.connectionState = 'connected'; this.channel.open(); });
    }
    async addIceCandidate(c) { (this.added ||= []).push(c); }
    close() { this.connectionState = 'closed'; this.closed = true; }
    setState(s) { this.connectionState = s; this.dispatchEvent(new Event('connectionstatechange')); }
  };
}

// fetch answering by op from a table of handlers (body) -> {status, body}.
export function fakeFetch(handlers, log) {
  return async (url, init) => {
    const body = JSON.parse(init.body);
    log.requests.push({ url, init, body });
    const h = handlers[body.op];
    const r = h ? await h(body, init) : { status: 404, body: { error: 'no route' } };
    return { ok: r.status >= 200 && r.status < 300, status: r.status, json: async () => r.body };
  };
}

export class MemoryStorage {
  constructor(entries = {}) { this.m = new Map(Object.entries(entries)); }
  getItem(k) { return this.m.has(k) ? this.m.get(k) : null; }
  setItem(k, v) { this.m.set(k, String(v)); }
  removeItem(k) { this.m.delete(k); }
}

// A road of the workspace (zarnDesktop or zarnRemote) answering by op from a
// table of handlers (params, road) -> value; a handler may throw or wait.
export function fakeRoad(handlers = {}, extra = {}) {
  const road = {
    log: [], connected: '', interrupted: false, smallView: true, handlers, ...extra,
    ops() { return road.log.map((e) => e.op); },
    async call(op, params) {
      road.log.push({ op, params });
      const h = road.handlers[op];
      if (!h) throw new Error('未支持的本机操作');
      return h(params, road);
    },
  };
  return road;
}

// A promise with its resolve and reject at hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}
