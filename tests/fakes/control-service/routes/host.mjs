// /v1/host: the PC's signalling socket. Checks the bearer token and the
// device id, sends "ready" and "lease" frames, answers "check" with
// "checked", relays answers and candidates to the test client that made
// the offer, records heartbeats, and closes the connection on any frame
// whose shape is off.
import { WebSocketServer } from 'ws';
import { refuseReason } from '../frames.mjs';

export const path = '/v1/host';

const RECORDED_HEADERS = ['authorization', 'x-device-id', 'x-zarn-trickle', 'x-register'];
// Inbound limit of the service; far above what a host ever sends.
const MAX_PAYLOAD = 4 << 20;

function rejectUpgrade(socket, status) {
  socket.end(`HTTP/1.1 ${status} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

function send(conn, frame) {
  if (conn.socket && conn.socket.readyState === conn.socket.OPEN) conn.socket.send(JSON.stringify(frame));
}

function startLeases(state, conn) {
  clearInterval(conn.leaseTimer);
  conn.leaseTimer = null;
  const ms = state.config.leaseMs;
  if (ms > 0) conn.leaseTimer = setInterval(() => send(conn, { Type: 'lease' }), ms);
}

// Applies one accepted heartbeat to the overview the service keeps.
function applyHeartbeat(state, conn, f) {
  if (conn.mode.delta) {
    conn.mode.lastSeq = f.Seq;
    for (const e of f.Items ?? []) state.overview.set(e.id, e);
    for (const id of f.Removed ?? []) state.overview.delete(id);
  } else {
    state.overview = new Map((f.Items ?? []).map((e) => [e.id, e]));
  }
  state.heartbeats.push({
    conn: conn.n,
    delta: conn.mode.delta,
    seq: f.Seq,
    name: f.Name,
    items: f.Items,
    removed: f.Removed,
    overview: [...state.overview.values()],
    at: Date.now(),
  });
}

function onFrame(state, conn, f, clients) {
  state.frames.push({ n: state.frames.length, conn: conn.n, at: Date.now(), frame: f });
  switch (f.Type) {
    case 'check': {
      if (!state.config.answerChecks) break;
      // A login of the config's list, or a live login of the account endpoint.
      const valid = state.config.logins[f.Login] === true || state.accounts.valid(f.Login);
      const verdict = () => send(conn, { Type: 'checked', ID: f.ID, Valid: valid });
      // A zero-delay timer still waits a millisecond or more: answer at once.
      if (state.config.checkDelayMs > 0) setTimeout(verdict, state.config.checkDelayMs);
      else verdict();
      break;
    }
    case 'heartbeat':
      applyHeartbeat(state, conn, f);
      break;
    case 'answer':
    case 'iceCandidate':
      clients.relayToClient(state.offers.get(f.ID), f);
      break;
  }
  state.changed();
}

export function createHostRoute(state, clients) {
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_PAYLOAD });
  let next = 0;

  function upgrade(req, socket, head) {
    const headers = {};
    for (const h of RECORDED_HEADERS) if (req.headers[h] !== undefined) headers[h] = req.headers[h];
    const conn = { n: next++, at: Date.now(), headers, status: 101, open: false, closed: null, mode: null };
    state.connections.push(conn);
    const cfg = state.config;
    const auth = req.headers.authorization ?? '';
    // The config's token, or the token of a live login of the account endpoint.
    const session = auth.startsWith('Bearer ') ? state.accounts.byToken(auth.slice(7)) : null;
    const bearer = auth === `Bearer ${cfg.token}` || !!session;
    const wanted = req.headers['x-device-id'];
    if (cfg.acceptRegistration && bearer && req.headers['x-register'] === '1' && wanted) {
      if (!session || state.accounts.register(wanted, session, req.headers['x-device-name'])) state.configure({ deviceId: wanted });
    }
    let status = 0;
    if (cfg.rejectStatus) status = state.config.rejectStatus;
    else if (!bearer) status = 401;
    else if (wanted !== state.config.deviceId) status = 403;
    else if (session && !state.accounts.owns(session, wanted) && !state.accounts.register(wanted, session, req.headers['x-device-name'])) status = 403;
    if (status) {
      conn.status = status;
      state.changed();
      return rejectUpgrade(socket, status);
    }
    conn.deviceId = wanted;
    conn.login = session ? session.id : '';
    wss.handleUpgrade(req, socket, head, (ws) => serve(conn, ws));
  }

  function serve(conn, ws) {
    conn.socket = ws;
    conn.open = true;
    const cfg = state.config;
    conn.mode = { trickle: cfg.trickle, delta: cfg.delta, lastSeq: 0 };
    ws.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      const verdict = isBinary ? { reason: 'binary message' } : refuseReason(text, { offers: state.offers, mode: conn.mode });
      if (verdict.reason) {
        state.refuse(conn, verdict.reason, text);
        ws.close(4400, verdict.reason.slice(0, 100));
        return;
      }
      onFrame(state, conn, verdict.frame, clients);
    });
    ws.on('close', (code, reason) => {
      clearInterval(conn.leaseTimer);
      conn.open = false;
      conn.closed = conn.closed ?? { code, reason: reason.toString(), at: Date.now() };
      state.changed();
    });
    ws.on('error', () => {});
    if (cfg.ready) {
      send(conn, { Type: 'ready', ID: cfg.readyId ?? cfg.deviceId, Trickle: cfg.trickle, Delta: cfg.delta });
    }
    startLeases(state, conn);
    state.changed();
  }

  // New lease settings apply to the open connections at once.
  state.events.on('config', () => {
    for (const c of state.connections) if (c.open) startLeases(state, c);
  });

  return {
    path,
    upgrade,
    send,
    // Ends every open host connection without a close frame.
    drop() {
      for (const c of state.connections) {
        if (c.open && c.socket) {
          c.closed = { code: 1006, reason: 'dropped by test', at: Date.now() };
          c.socket.terminate();
        }
      }
    },
    close() {
      for (const c of state.connections) clearInterval(c.leaseTimer);
      wss.close();
    },
  };
}
