// POST /v1: the account endpoint as a browser client of the same origin
// uses it to reach a device: "ice", "connect" (the full way: the offer
// with every candidate, answered with the host's answer), "negotiate" (the
// trickle way) with "icePush", "icePull", "iceRelease" and "iceAbort".
// The caller's login is the config's "webLogin" (a same-origin page sends
// no token). Other ops answer {"error"} with 404.
const ANSWER_MS = 20000;
const PULL_MS = 3000;

function json(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}

export function createAccountRoute(state, client) {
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

  async function offer(body, trickle) {
    const n = { answer: null, candidates: [], done: false, up: 0 };
    // Loopback candidates only, so that the tests stay on this machine.
    const sdp = JSON.parse(body.sdp).sdp.split('\r\n')
      .filter((l) => !l.startsWith('a=candidate:') || l.includes(' 127.0.0.1 ')).join('\r\n');
    const login = state.config.webLogin ?? '';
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

  async function handle(body) {
    switch (body.op) {
      case 'devices':
        return { status: 200, body: { data: [{ id: state.config.deviceId, online: !!state.current(), trickleICE: !!state.config.trickle }] } };
      case 'ice':
        return { status: 200, body: { data: { iceServers: state.config.webIce ?? [] } } };
      case 'connect':
        return offer(body, false);
      case 'negotiate':
        if (state.config.negotiateStatus) return { status: state.config.negotiateStatus, body: { error: '协商被拒绝' } };
        return offer(body, true);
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
      const r = await handle(body);
      json(res, r.status, r.body);
    },
  };
}
