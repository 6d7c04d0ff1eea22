// The test control API (plain HTTP on its own loopback port), through
// which tests drive the fake and read what it recorded. Bodies and answers
// are JSON. List readers take ?min=N&wait=MS to wait until at least N
// records match (the answer may still hold fewer once MS have passed), and
// ?after=K to skip the first K records.
//
//   GET  /test/state                 config, connections, refusals, counts, the ops POSTed to /v1
//   POST /test/config   {patch}      merge into the configuration
//   POST /test/reset    {config?}    defaults (plus config), records cleared
//   GET  /test/connections           upgrade requests to /v1/host
//   GET  /test/frames?type=T         frames the host sent (accepted ones)
//   GET  /test/heartbeats            heartbeats with the overview they left
//   GET  /test/overview              the thread-status list as the heartbeats built it
//   GET  /test/refusals              frames refused and why
//   POST /test/send     {frame}|{raw}  one message to the connected host
//   POST /test/offer    {login,sdp,trickle,ice,id?}  -> {id}
//   POST /test/candidates {id,from,candidates,done}; POST /test/abort {id}
//   POST /test/revoke   {login}
//   POST /test/lease    {ms}         lease interval (0: none), applied at once
//   POST /test/drop                  end the host connections without a close frame
//   GET  /test/code?email=E&purpose=P  the last sign-in code sent to E (purpose "login"
//                                    unless given; waits like the lists with ?wait=MS)
//   GET  /test/accounts              users, logins (with their tokens), devices, push, deletions

function json(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      if (!text) return resolve({});
      try {
        resolve(JSON.parse(text));
      } catch (e) {
        reject(e);
      }
    });
    req.on('error', reject);
  });
}

export function createControlRoute(state, { host, client, sendToHost, sendRaw }) {
  const describe = (c) => {
    const { socket, leaseTimer, ...rest } = c;
    return rest;
  };

  async function list(url, all) {
    const min = Number(url.searchParams.get('min') ?? 0);
    const wait = Number(url.searchParams.get('wait') ?? 0);
    const after = Number(url.searchParams.get('after') ?? 0);
    const type = url.searchParams.get('type');
    const pick = () => all().slice(after).filter((r) => !type || r.frame?.Type === type);
    const got = await state.waitFor(() => {
      const now = pick();
      return now.length >= min ? now : null;
    }, wait);
    return got ?? pick();
  }

  const routes = {
    'GET /test/state': async () => ({
      config: state.config,
      connections: state.connections.map(describe),
      refusals: state.refusals,
      tlsErrors: state.tlsErrors,
      frames: state.frames.length,
      heartbeats: state.heartbeats.length,
      accountOps: state.accountOps ?? [],
    }),
    'POST /test/config': async (body) => {
      state.configure(body);
      return { config: state.config };
    },
    'POST /test/reset': async (body) => {
      host.drop();
      state.reset(body);
      return { config: state.config };
    },
    'GET /test/connections': async (_, url) => ({
      connections: (await list(url, () => state.connections)).map(describe),
    }),
    'GET /test/frames': async (_, url) => ({ frames: await list(url, () => state.frames) }),
    'GET /test/heartbeats': async (_, url) => ({ heartbeats: await list(url, () => state.heartbeats) }),
    'GET /test/overview': async () => ({ items: [...state.overview.values()] }),
    'GET /test/refusals': async (_, url) => ({ refusals: await list(url, () => state.refusals) }),
    'POST /test/send': async (body) => ({
      sent: 'raw' in body ? sendRaw(String(body.raw)) : sendToHost(body.frame),
    }),
    'POST /test/offer': async (body) => {
      const id = client.offer(body);
      return id ? { id } : [409, { error: 'no host connected' }];
    },
    'POST /test/candidates': async (body) => ({ sent: client.batch(body) }),
    'POST /test/abort': async (body) => ({ sent: client.abort(body) }),
    'POST /test/revoke': async (body) => ({ sent: sendToHost({ Type: 'revoke', Login: body.login ?? '' }) }),
    'POST /test/lease': async (body) => {
      state.configure({ leaseMs: Number(body.ms ?? 0) });
      return { leaseMs: state.config.leaseMs };
    },
    'GET /test/code': async (_, url) => {
      const key = (url.searchParams.get('email') ?? '') + '\n' + (url.searchParams.get('purpose') ?? 'login');
      const wait = Number(url.searchParams.get('wait') ?? 0);
      const entry = await state.waitFor(() => state.accounts.codes.get(key) ?? null, wait);
      return entry ? { code: entry.code, expires: entry.expires } : [404, { error: 'no code sent' }];
    },
    'GET /test/accounts': async () => state.accounts.describe(),
    'POST /test/drop': async () => {
      const open = state.connections.filter((c) => c.open).length;
      host.drop();
      return { dropped: open };
    },
  };

  return {
    async request(req, res) {
      const url = new URL(req.url, 'http://control');
      const handler = routes[`${req.method} ${url.pathname}`];
      if (!handler) return json(res, 404, { error: `no route ${req.method} ${url.pathname}` });
      try {
        const out = await handler(await readBody(req), url);
        if (Array.isArray(out)) return json(res, out[0], out[1]);
        json(res, 200, out);
      } catch (e) {
        json(res, 400, { error: String(e?.message ?? e) });
      }
    },
  };
}
