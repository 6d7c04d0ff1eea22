import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createTransport } from '../src/remote/transport.js';
import { serviceOrigin } from '../src/remote/rules.js';
import { IDENTITY_KEY } from '../src/remote/control.js';
import { FakeClock, MemoryStorage, fakeFetch, fakePeerClass, flush, random } from './fakes.js';

const SERVER = 'https://zarn.example';
const DEVICE = 'd'.repeat(40);

function setup({ handlers = {}, storage, kind = 'web', vault = null, origin = SERVER } = {}) {
  const log = { requests: [], peers: [], events: [] };
  const clock = new FakeClock();
  const t = createTransport({
    fetch: fakeFetch(handlers, log), storage: storage || new MemoryStorage(), origin, kind, vault,
    RTCPeerConnection: fakePeerClass(log), clock, random,
    dispatch: (name, detail) => log.events.push(detail === undefined ? name : `${name}:${detail}`),
    hidden: () => false, connection: () => undefined, speech: () => false,
  });
  return { t, log, clock };
}

const ok = (data) => ({ status: 200, body: { data } });
const answer = { sdp: JSON.stringify({ type: 'answer', sdp: 'v=0 answer' }) };
const settle = (p) => p.then((v) => ({ ok: v }), (e) => (e.status === undefined ? { err: e.message } : { err: e.message, status: e.status }));

test('service origins', () => {
  const cases = [
    ['https://zarn.example', 'https://zarn.example'],
    ['https://zarn.example:8443/', 'https://zarn.example:8443'],
    ['http://127.0.0.1:9000', 'http://127.0.0.1:9000'],
    ['http://[::1]:9000/', 'http://[::1]:9000'],
    ['http://localhost', 'http://localhost'],
    ['http://zarn.example', '需要 HTTPS 控制服务'],
    ['ftp://zarn.example', '需要 HTTPS 控制服务'],
    ['not a url', '需要 HTTPS 控制服务'],
    ['https://u:p@zarn.example', '地址只应包含协议、主机与端口'],
    ['https://zarn.example/v1', '地址只应包含协议、主机与端口'],
    ['https://zarn.example/?a=1', '地址只应包含协议、主机与端口'],
    ['https://zarn.example/#x', '地址只应包含协议、主机与端口'],
  ];
  for (const [input, want] of cases) {
    let got;
    try { got = serviceOrigin(input); } catch (e) { got = e.message; }
    assert.equal(got, want, input);
  }
});

async function signedIn(opts) {
  const storage = new MemoryStorage({ [IDENTITY_KEY]: JSON.stringify({ server: SERVER, email: 'a@b.c' }) });
  const env = setup({ ...opts, storage, kind: 'mobile', vault: { load: async () => 'tok', save: async () => true } });
  await env.t.start();
  return env;
}

test('trickle refused with 403 is not retried on the full way; 409 and 503 are', async (t) => {
  for (const [status, retried] of [[403, false], [409, true], [503, true]]) {
    await t.test(String(status), async () => {
      const handlers = {
        devices: async () => ok([{ id: DEVICE, online: true, trickleICE: true }]),
        ice: async () => ok({ iceServers: [] }),
        negotiate: async () => ({ status, body: { error: '协商被拒绝' } }),
        connect: async () => ok(answer),
      };
      const { t: tr, log } = await signedIn({ handlers });
      await tr.call('devices', {});
      const r = await settle(tr.call('connect', { id: DEVICE }));
      const ops = log.requests.map((q) => q.body.op);
      assert.equal(ops.includes('connect'), retried, ops.join(','));
      if (retried) {
        assert.deepEqual(r, { ok: { id: DEVICE, online: true } });
        assert.equal(tr.connected, DEVICE);
        assert.equal(tr.stateForTesting.lastConnect.fallback, true);
      } else {
        assert.deepEqual(r, { err: '协商被拒绝', status: 403 });
        assert.equal(tr.connected, '');
      }
      const auth = log.requests.find((q) => q.body.op === 'negotiate').init.headers.Authorization;
      assert.equal(auth, 'Bearer tok');
    });
  }
});

test('the trickle way exchanges candidates and a device not announcing trickle takes the full way', async () => {
  const pulls = [];
  const handlers = {
    devices: async () => ok([{ id: DEVICE, online: true, trickleICE: true }, { id: 'e'.repeat(40), online: true }]),
    ice: async () => ok({ iceServers: [{ urls: 'stun:x' }] }),
    negotiate: async () => ok({ id: 'n'.repeat(32), ...answer, timing: { verifyMs: 4, setupMs: 70000 } }),
    icePull: async (b) => { pulls.push(b.from); return ok({ from: b.from, candidates: ['candidate:1 1 udp 1 127.0.0.1 5000 typ host', 'candidate:1 1 udp 1 127.0.0.1 5000 typ host'], done: true }); },
    icePush: async () => ok(true),
    iceRelease: async () => ok(true),
    connect: async () => ok(answer),
  };
  const { t: tr, log } = await signedIn({ handlers });
  await tr.call('devices', {});
  await tr.call('connect', { id: DEVICE });
  const pc = log.peers[0];
  assert.equal(pc.channel.label, 'zarn.v1');
  assert.deepEqual(pc.channel.options, { ordered: true });
  assert.deepEqual(pc.config.iceServers, [{ urls: 'stun:x' }]);
  await flush();
  assert.deepEqual(pulls, [0]);
  assert.equal(pc.added.filter((c) => c).length, 1, 'a duplicate line is not added');
  assert.equal(pc.added.at(-1), null, 'done adds the end marker');
  assert.ok(!log.requests.some((q) => q.body.op === 'connect'));

  await tr.call('connect', { id: 'e'.repeat(40) });
  assert.ok(log.requests.some((q) => q.body.op === 'connect'), 'full way for the other device');
  assert.ok(log.peers[0].closed, 'the old link was closed');
});

test('a phone shell with a locked vault keeps no identity and sends nothing', async () => {
  const storage = new MemoryStorage({ [IDENTITY_KEY]: JSON.stringify({ server: SERVER, email: 'a@b.c' }) });
  const { t: tr, log } = setup({ storage, kind: 'mobile', vault: { load: async () => '', save: async () => true } });
  await tr.start();
  assert.equal(tr.auth(), null);
  const r = await settle(tr.call('devices', {}));
  assert.ok(r.err);
  // No anonymous request to the account: a web origin differs, so nothing went out.
  assert.ok(log.requests.every((q) => !q.init.headers.Authorization));
});

test('a 401 while signed in forgets the identity and dispatches zarn-revoked', async () => {
  const saved = [];
  const storage = new MemoryStorage({ [IDENTITY_KEY]: JSON.stringify({ server: SERVER, email: 'a@b.c' }) });
  const { t: tr, log } = setup({
    storage, kind: 'mobile', handlers: { me: async () => ({ status: 401, body: { error: '登录已失效' } }) },
    vault: { load: async () => 'tok', save: async (s, tok) => { saved.push(tok); return true; } },
  });
  await tr.start();
  assert.deepEqual(await settle(tr.call('me', {})), { err: '登录已失效', status: 401 });
  assert.equal(tr.auth(), null);
  assert.equal(storage.getItem(IDENTITY_KEY), null);
  assert.deepEqual(saved, ['']);
  assert.deepEqual(log.events, ['zarn-revoked']);
});

test('deleteStatus is anonymous and sends only the receipt', async () => {
  const { t: tr, log } = setup({ handlers: { deleteStatus: async () => ok({ state: 'done' }) } });
  assert.deepEqual(await settle(tr.call('deleteStatus', { server: SERVER, receipt: 'short' })), { err: '注销核实凭据无效' });
  const receipt = 'r'.repeat(40);
  assert.deepEqual(await tr.call('deleteStatus', { server: SERVER, receipt, extra: 1 }), { state: 'done' });
  const q = log.requests[0];
  assert.deepEqual(q.body, { receipt, op: 'deleteStatus' });
  assert.equal(q.init.credentials, 'omit');
  assert.equal(q.init.redirect, 'error');
  assert.equal(q.init.headers.Authorization, undefined);
});

test('a login whose token cannot be stored is rolled back on both sides', async () => {
  const storage = new MemoryStorage();
  const { t: tr, log } = setup({
    storage, kind: 'mobile', vault: { load: async () => '', save: async (s, tok) => tok === '' },
    handlers: { login: async () => ok({ email: 'a@b.c', token: 'fresh' }), logout: async () => ok(true) },
  });
  const r = await settle(tr.call('login', { server: SERVER, email: 'a@b.c', code: '1' }));
  assert.equal(r.err, '无法安全保存登录凭据，请解锁设备并检查可用存储后重新登录');
  await flush();
  assert.equal(tr.auth(), null);
  assert.equal(storage.getItem(IDENTITY_KEY), null);
  const logout = log.requests.find((q) => q.body.op === 'logout');
  assert.equal(logout.init.headers.Authorization, 'Bearer fresh');
});

test('a web page talks only to its own origin', async () => {
  const { t: tr } = setup({ origin: 'https://other.example' });
  assert.deepEqual(await settle(tr.call('requestCode', { server: SERVER, email: 'a@b.c' })), { err: '请在控制服务同源的网页登录' });
});

test('an interrupted link recovers or ends after 8 s', async () => {
  const handlers = { ice: async () => ok([]), connect: async () => ok(answer) };
  const { t: tr, log, clock } = await signedIn({ handlers });
  await tr.call('connect', { id: DEVICE });
  const pc = log.peers[0];
  pc.setState('disconnected');
  assert.equal(tr.interrupted, true);
  assert.equal(tr.connected, '');
  assert.deepEqual(await settle(tr.call('status', {})), { err: '请先连接电脑' });
  pc.setState('connected');
  assert.equal(tr.connected, DEVICE);
  pc.setState('disconnected');
  await clock.advance(8000);
  assert.deepEqual(log.events, ['zarn-transport-state:interrupted', 'zarn-transport-state:connected',
    'zarn-transport-state:interrupted', 'zarn-transport-state:closed']);
  assert.equal(tr.connected, '');
});
