// POST /v1: the account endpoint. Sign-in by e-mail code ("requestCode",
// "login"), the account's own operations ("me", "devices", "overview",
// "logins", "revoke", "remove", "logout", "delete", "deleteStatus", the
// push operations), and reaching a device: "ice", "connect" (the full way:
// the offer with every candidate, answered with the host's answer),
// "negotiate" (the trickle way) with "icePush", "icePull", "iceRelease" and
// "iceAbort".
//
// The caller's login comes from "Authorization: Bearer <token>" or, for a
// page of the service's own origin, the session cookie set at login; a
// wrong or revoked token is refused with 401 and "登录已失效，请重新登录".
// A request with neither reaches only a device, and only while the config
// names a "webLogin" (tests of the transport alone): it acts as that login.
// Unknown ops answer {"error"} with 404.
import { Refusal, TEXT } from '../accounts.mjs';

const ANSWER_MS = 20000;
const PULL_MS = 3000;

const COOKIE = 'zarn_session';
const DEVICE_OPS = new Set(['devices', 'ice', 'connect', 'negotiate', 'icePush', 'icePull', 'iceRelease', 'iceAbort']);
const PUSH_OPS = new Set(['pushInfo', 'pushSubscribe', 'pushUnsubscribe', 'pushTest', 'pushAck', 'pushRotate']);

function json(res, status, body, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(JSON.stringify(body));
}

function cookieToken(req) {
  for (const part of (req.headers.cookie ?? '').split(';')) {
    const [k, ...v] = part.trim().split('=');
    if (k === COOKIE) return v.join('=');
  }
  return '';
}

// The credentials of a request: {token} when it carries any, else null.
function credentials(req) {
  const auth = req.headers.authorization ?? '';
  if (auth.startsWith('Bearer ')) return { token: auth.slice(7) };
  if (auth) return { token: '' };
  const c = cookieToken(req);
  return c ? { token: c } : null;
}

// hosts.revokeLogin(id): tells the connected PC that a login is gone.
export function createAccountRoute(state, client, hosts) {
  const negotiations = new Map(); // offer id -> {answer, candidates, done, waiters}

  // A socket-shaped sink for the host's answer and candidates of one offer.
  function sink(n) {
    return {
      OPEN: 1,
      readyState: 1,
      send(text) {
        const m = JSON.parse(text);
        if (m.type === 'answer' || m.type === 'denied') n.answer = m;
        if (m.type === 'candidate') {
          if (typeof m.candidate === 'string' && m.candidate) n.candidates.push(m.candidate.replace(/^a=/, ''));
          if (m.done) n.done = true;
        }
        state.changed();
      },
    };
  }

  async function offer(body, trickle, caller) {
    if (caller.session && !state.accounts.owns(caller.session, body.id)) return { status: 404, body: { error: TEXT.noDevice } };
    const n = { answer: null, candidates: [], done: false, up: 0 };
    // Loopback candidates only, so that the tests stay on this machine.
    const sdp = JSON.parse(body.sdp).sdp.split('\r\n')
      .filter((l) => !l.startsWith('a=candidate:') || l.includes(' 127.0.0.1 ')).join('\r\n');
    const login = caller.login;
    const id = client.offer({ login, sdp, trickle, ice: [] }, sink(n));
    if (!id) return { status: 503, body: { error: '执行电脑离线' } };
    negotiations.set(id, n);
    const answer = await state.waitFor(() => n.answer, ANSWER_MS);
    if (!answer) return { status: 504, body: { error: '执行电脑未应答' } };
    if (answer.type === 'denied') return { status: 403, body: { error: '当前设备或项目没有此操作权限' } };
    const data = { sdp: JSON.stringify({ type: 'answer', sdp: answer.sdp }), timing: answer.timing };
    if (trickle) data.id = id;
    return { status: 200, body: { data } };
  }

  const ok = (data) => ({ status: 200, body: { data } });
  const online = (id) => !!state.current() && state.current().deviceId === id;

  // The ops of a signed-in caller; null for the device ops below.
  function account(body, login, res) {
    switch (body.op) {
      case 'me':
        return ok({ email: login.email, userId: login.userId, login: login.id });
      case 'logins':
        return ok(state.accounts.listLogins(login));
      case 'revoke': {
        const gone = state.accounts.revoke(login, body.id);
        hosts.revokeLogin(gone.id);
        return ok(true);
      }
      case 'remove':
        return ok(state.accounts.remove(login, body.id));
      case 'overview': {
        const devices = state.accounts.listDevices(login, online, false);
        return ok({
          email: login.email,
          devices: devices.length,
          online: devices.filter((d) => d.online).length,
          items: devices.some((d) => d.online) ? [...state.overview.values()] : [],
        });
      }
      case 'logout':
        login.revoked = true;
        hosts.revokeLogin(login.id);
        res.setHeader('set-cookie', `${COOKIE}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0`);
        return ok(true);
      case 'delete':
        for (const l of state.accounts.deleteAccount(login, body.code, body.receipt)) hosts.revokeLogin(l.id);
        res.setHeader('set-cookie', `${COOKIE}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0`);
        return ok(true);
      case 'requestCode':
        state.accounts.requestCode(body.email, 'delete', login);
        return ok({ sent: true });
      default:
        if (PUSH_OPS.has(body.op)) return ok(state.accounts.push(body.op, login, body));
        return null;
    }
  }

  async function handle(body, req, res) {
    // Anonymous: sign-in and the deletion's outcome.
    if (body.op === 'deleteStatus') return ok(state.accounts.deleteStatus(body.receipt));
    if (body.op === 'requestCode' && body.purpose !== 'delete') {
      state.accounts.requestCode(body.email, body.purpose ?? 'login');
      return ok({ sent: true });
    }
    if (body.op === 'login') {
      const client = String(req.headers['x-zarn-client'] ?? 'web');
      const login = state.accounts.login(body.email, body.code, client);
      // A page of this origin keeps no token: its cookie stands for it.
      if (client === 'web') res.setHeader('set-cookie', `${COOKIE}=${login.token}; Path=/; HttpOnly; SameSite=Strict`);
      return ok({ email: login.email, token: login.token, userId: login.userId, login: login.id });
    }
    const creds = credentials(req);
    let caller;
    if (creds) {
      const session = state.accounts.byToken(creds.token);
      if (!session) return { status: 401, body: { error: TEXT.lost } };
      const r = account(body, session, res);
      if (r) return r;
      caller = { session, login: session.id };
    } else if (typeof state.config.webLogin === 'string' && DEVICE_OPS.has(body.op)) {
      caller = { session: null, login: state.config.webLogin };
    } else {
      return { status: 401, body: { error: TEXT.lost } };
    }
    return device(body, caller);
  }

  async function device(body, caller) {
    switch (body.op) {
      case 'devices':
        if (caller.session) return ok(state.accounts.listDevices(caller.session, online, !!state.config.trickle));
        return { status: 200, body: { data: [{ id: state.config.deviceId, online: !!state.current(), trickleICE: !!state.config.trickle }] } };
      case 'ice':
        return { status: 200, body: { data: { iceServers: state.config.webIce ?? [] } } };
      case 'connect':
        return offer(body, false, caller);
      case 'negotiate':
        if (state.config.negotiateStatus) return { status: state.config.negotiateStatus, body: { error: '协商被拒绝' } };
        return offer(body, true, caller);
      case 'icePush':
      {
        const n = negotiations.get(body.negotiation);
        if (!n) return { status: 404, body: { error: '协商已结束' } };
        const lines = (body.candidates ?? []).filter((c) => c.includes(' 127.0.0.1 '));
        client.batch({ id: body.negotiation, from: n.up, candidates: lines, done: body.done });
        n.up += lines.length;
      }
        return { status: 200, body: { data: true } };
      case 'icePull': {
        const n = negotiations.get(body.negotiation);
        if (!n) return { status: 404, body: { error: '协商已结束' } };
        await state.waitFor(() => (n.candidates.length > body.from || n.done ? true : null), PULL_MS);
        return { status: 200, body: { data: { from: body.from, candidates: n.candidates.slice(body.from), done: n.done } } };
      }
      case 'iceRelease':
        negotiations.delete(body.negotiation);
        return { status: 200, body: { data: true } };
      case 'iceAbort':
        client.abort({ id: body.negotiation });
        negotiations.delete(body.negotiation);
        return { status: 200, body: { data: true } };
      default:
        return { status: 404, body: { error: '未知操作' } };
    }
  }

  return {
    path: '/v1',
    async request(req, res) {
      let text = '';
      for await (const chunk of req) text += chunk;
      let body;
      try { body = JSON.parse(text); } catch { return json(res, 400, { error: 'not JSON' }); }
      (state.accountOps ??= []).push(body.op);
      let r;
      try {
        r = await handle(body, req, res);
      } catch (e) {
        if (!(e instanceof Refusal)) throw e;
        r = { status: e.status, body: { error: e.message } };
      }
      state.changed();
      json(res, r.status, r.body);
    },
  };
}
