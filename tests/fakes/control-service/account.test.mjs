// The fake control service's account endpoint, as the front-end's
// transport script and the PC use it: sign-in by code, the account's
// operations, token refusal, a PC registered by a login, and deletion.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import WebSocket from 'ws';
import { startControlService } from './service.mjs';

let svc;
let origin;
before(async () => {
  svc = await startControlService({ port: 0, controlPort: 0 });
  origin = `http://127.0.0.1:${svc.port}`;
});
after(() => svc.close());
beforeEach(() => svc.state.reset());

async function post(op, params = {}, { token, cookie, client = 'desktop' } = {}) {
  const headers = { 'content-type': 'application/json', 'x-zarn-client': client };
  if (token !== undefined) headers.authorization = 'Bearer ' + token;
  if (cookie) headers.cookie = cookie;
  const res = await fetch(origin + '/v1', { method: 'POST', headers, body: JSON.stringify({ ...params, op }) });
  return { status: res.status, body: await res.json(), cookie: res.headers.get('set-cookie') };
}

async function testApi(path) {
  const res = await fetch(`http://127.0.0.1:${svc.control}${path}`);
  return { status: res.status, body: await res.json() };
}

async function signIn(email = 'bob@example.com', client = 'desktop') {
  assert.equal((await post('requestCode', { email })).status, 200);
  const { body } = await testApi(`/test/code?email=${encodeURIComponent(email)}`);
  const r = await post('login', { email, code: body.code }, { client });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r;
}

// A PC on /v1/host with a login's token; frames it receives are collected.
function connectPc(token, deviceId, register = true) {
  const ws = new WebSocket(`ws://127.0.0.1:${svc.port}/v1/host`, {
    headers: { authorization: 'Bearer ' + token, 'x-device-id': deviceId, ...(register ? { 'x-register': '1' } : {}) },
  });
  const frames = [];
  const waiters = [];
  let closed = false;
  const wake = () => { for (const w of waiters.splice(0)) w(); };
  ws.on('message', (d) => {
    frames.push(JSON.parse(d.toString()));
    wake();
  });
  ws.on('close', () => { closed = true; wake(); });
  // The next frame of that type; null once the service closed the socket.
  const next = async (type) => {
    for (;;) {
      const f = frames.find((x) => x.Type === type);
      if (f) { frames.splice(frames.indexOf(f), 1); return f; }
      if (closed) return null;
      await new Promise((r) => waiters.push(r));
    }
  };
  const status = new Promise((resolve) => {
    ws.on('open', () => resolve(101));
    ws.on('unexpected-response', (_, res) => resolve(res.statusCode));
    ws.on('error', () => resolve(0));
  });
  return { ws, next, status };
}

const DEVICE = 'fedcba9876543210fedcba9876543210fedcba98';

describe('sign-in', () => {
  test('a code read from the test API signs in once; me answers the login', async () => {
    const email = 'bob@example.com';
    assert.equal((await post('requestCode', { email: 'not an address' })).body.error, '邮箱地址无效');
    await post('requestCode', { email });
    const { body: sent } = await testApi(`/test/code?email=${email}`);
    assert.match(sent.code, /^\d{6}$/);
    const wrong = sent.code === '000000' ? '000001' : '000000';
    assert.deepEqual((await post('login', { email, code: wrong })).body, { error: '验证码错误或已过期' });
    const r = await post('login', { email, code: sent.code });
    assert.equal(r.status, 200);
    assert.equal(r.body.data.email, email);
    assert.match(r.body.data.token, /^zt_[0-9a-f]{48}$/);
    assert.equal(r.cookie, null, 'only a page of the origin gets the cookie');
    // The code is used up.
    assert.equal((await post('login', { email, code: sent.code })).status, 400);
    const me = await post('me', {}, { token: r.body.data.token });
    assert.deepEqual(me.body.data, { email, userId: r.body.data.userId, login: r.body.data.login });
    // A second sign-in is the same user with another login.
    const again = await signIn(email);
    assert.equal(again.body.data.userId, r.body.data.userId);
    assert.notEqual(again.body.data.login, r.body.data.login);
    const logins = (await post('logins', {}, { token: again.body.data.token })).body.data;
    assert.deepEqual(logins.map((l) => [l.id, l.current]).sort(),
      [[r.body.data.login, false], [again.body.data.login, true]].sort());
  });

  test('too many wrong codes use the code up', async () => {
    const email = 'carol@example.com';
    await post('requestCode', { email });
    const { body } = await testApi(`/test/code?email=${email}`);
    const wrong = body.code === '999999' ? '999998' : '999999';
    for (let i = 0; i < 5; i++) assert.equal((await post('login', { email, code: wrong })).status, 400);
    assert.equal((await post('login', { email, code: body.code })).status, 400);
  });

  test('a page of the origin is signed in by its cookie; logout ends it', async () => {
    const r = await signIn('dan@example.com', 'web');
    const cookie = r.cookie.split(';')[0];
    assert.match(r.cookie, /HttpOnly/);
    assert.match(r.cookie, /SameSite=Strict/);
    assert.equal((await post('me', {}, { cookie, client: 'web' })).body.data.email, 'dan@example.com');
    const out = await post('logout', {}, { cookie, client: 'web' });
    assert.deepEqual(out.body, { data: true });
    assert.match(out.cookie, /Max-Age=0/);
    assert.equal((await post('me', {}, { cookie, client: 'web' })).status, 401);
  });

  test('the desktop page of another origin may ask first', async () => {
    const res = await fetch(origin + '/v1', { method: 'OPTIONS', headers: { origin: 'zarn://app' } });
    assert.equal(res.status, 204);
    assert.equal(res.headers.get('access-control-allow-origin'), 'zarn://app');
    assert.match(res.headers.get('access-control-allow-headers'), /authorization/);
  });
});

describe('tokens', () => {
  const lost = { error: '登录已失效，请重新登录' };
  test('a wrong, missing or revoked token is refused as a lost login', async () => {
    for (const op of ['me', 'devices', 'overview', 'logins', 'pushInfo', 'connect']) {
      const wrong = await post(op, {}, { token: 'zt_nope' });
      assert.equal(wrong.status, 401, op);
      assert.deepEqual(wrong.body, lost, op);
      assert.equal((await post(op, {})).status, 401, `${op} without a token`);
    }
    const a = (await signIn()).body.data;
    const b = (await signIn()).body.data;
    assert.deepEqual((await post('revoke', { id: b.login }, { token: a.token })).body, { data: true });
    assert.deepEqual((await post('me', {}, { token: b.token })).body, lost);
    assert.equal((await post('me', {}, { token: a.token })).status, 200);
    assert.equal((await post('revoke', { id: b.login }, { token: a.token })).status, 404, 'already revoked');
    // Another user's login cannot be revoked.
    const other = (await signIn('eve@example.com')).body.data;
    assert.equal((await post('revoke', { id: a.login }, { token: other.token })).status, 404);
    assert.equal((await post('me', {}, { token: a.token })).status, 200);
  });

  test('without credentials only a configured web login reaches a device', async () => {
    svc.state.configure({ webLogin: 'alice@example.com' });
    const d = await post('devices', {}, { client: 'web' });
    assert.deepEqual(d.body.data, [{ id: svc.state.config.deviceId, online: false, trickleICE: false }]);
    assert.equal((await post('me', {}, { client: 'web' })).status, 401);
  });
});

describe('devices', () => {
  test('a PC registered with a login is listed with its online state; the service checks the page login', async () => {
    svc.state.configure({ acceptRegistration: true, deviceId: 'none-yet' });
    const pcLogin = (await signIn()).body.data;
    const page = (await signIn()).body.data;
    assert.deepEqual((await post('devices', {}, { token: page.token })).body.data, []);
    const pc = connectPc(pcLogin.token, DEVICE);
    assert.equal(await pc.status, 101);
    await pc.next('ready');
    const rows = (await post('devices', {}, { token: page.token })).body.data;
    assert.equal(rows.length, 1);
    assert.equal(rows[0].id, DEVICE);
    assert.equal(rows[0].online, true);
    assert.equal(rows[0].trickleICE, false);
    assert.equal((await post('overview', {}, { token: page.token })).body.data.online, 1);
    // Another user sees none of it and cannot reach it.
    const eve = (await signIn('eve@example.com')).body.data;
    assert.deepEqual((await post('devices', {}, { token: eve.token })).body.data, []);
    assert.deepEqual((await post('connect', { id: DEVICE, sdp: '{"sdp":""}' }, { token: eve.token })).body, { error: '设备不存在或已移除' });

    // The PC's check of a visiting login: live, then revoked (and told so).
    pc.ws.send(JSON.stringify({ Type: 'check', ID: 'c'.repeat(40), Login: page.login }));
    assert.equal((await pc.next('checked')).Valid, true);
    await post('revoke', { id: page.login }, { token: pcLogin.token });
    assert.deepEqual(await pc.next('revoke'), { Type: 'revoke', Login: page.login });
    pc.ws.send(JSON.stringify({ Type: 'check', ID: 'd'.repeat(40), Login: page.login }));
    assert.equal((await pc.next('checked')).Valid, false);

    pc.ws.close();
    await svc.state.waitFor(() => (svc.state.current() ? null : true), 5000);
    const later = (await signIn()).body.data;
    assert.equal((await post('devices', {}, { token: later.token })).body.data[0].online, false);
    assert.deepEqual((await post('remove', { id: DEVICE }, { token: later.token })).body, { data: true });
    assert.deepEqual((await post('devices', {}, { token: later.token })).body.data, []);
    assert.deepEqual((await post('remove', { id: DEVICE }, { token: later.token })).body, { data: true }, 'again: still done');
  });

  test('a PC with a wrong token is refused', async () => {
    svc.state.configure({ acceptRegistration: true, deviceId: 'none-yet' });
    assert.equal(await connectPc('zt_nope', DEVICE).status, 401);
  });
});

describe('deleting the account', () => {
  test('needs the deletion code; its outcome stays checkable without a login', async () => {
    const email = 'bob@example.com';
    const a = (await signIn(email)).body.data;
    const receipt = 'r'.repeat(40);
    assert.equal((await post('requestCode', { email, purpose: 'delete' })).status, 401, 'deletion needs the login');
    assert.equal((await post('requestCode', { email: 'eve@example.com', purpose: 'delete' }, { token: a.token })).status, 400);
    assert.equal((await post('requestCode', { email, purpose: 'delete' }, { token: a.token })).status, 200);
    const { body } = await testApi(`/test/code?email=${email}&purpose=delete`);
    // A sign-in code is not a deletion code.
    await post('requestCode', { email });
    const signInCode = (await testApi(`/test/code?email=${email}`)).body.code;
    if (signInCode !== body.code) {
      assert.deepEqual((await post('delete', { code: signInCode, receipt }, { token: a.token })).body, { error: '验证码错误或已过期' });
    }
    assert.deepEqual((await post('deleteStatus', { receipt })).body.data, { status: 'unknown' });
    assert.equal((await post('delete', { code: body.code, receipt: 'short' }, { token: a.token })).status, 400);
    assert.deepEqual((await post('delete', { code: body.code, receipt }, { token: a.token })).body, { data: true });
    assert.equal((await post('deleteStatus', { receipt })).body.data.status, 'deleted');
    assert.equal((await post('deleteStatus', { receipt: 'x' })).body.error, '注销核实凭据无效');
    assert.equal((await post('me', {}, { token: a.token })).status, 401);
    // Signing in again makes a new user.
    const b = (await signIn(email)).body.data;
    assert.notEqual(b.userId, a.userId);
  });
});

describe('push', () => {
  test('an installation subscribes, is tested, acknowledges and unsubscribes', async () => {
    const { token } = (await signIn()).body.data;
    const push = (extra = {}) => ({ push: { installation: 'inst-1', ...extra } });
    assert.equal((await post('pushInfo', { push: {} }, { token })).body.error, '推送安装标识无效');
    const info = (await post('pushInfo', push(), { token })).body.data;
    assert.equal(info.subscribed, false);
    assert.match(info.publicKey, /^[A-Za-z0-9_-]{87}$/);
    assert.equal((await post('pushTest', push(), { token })).status, 404);
    const bad = { endpoint: 'http://push.example/1', keys: { p256dh: 'k', auth: 'a' } };
    assert.equal((await post('pushSubscribe', push({ subscription: bad }), { token })).body.error, '推送订阅无效');
    const sub = { endpoint: 'https://push.example/1', keys: { p256dh: 'k', auth: 'a' } };
    assert.deepEqual((await post('pushSubscribe', push({ subscription: sub }), { token })).body, { data: true });
    assert.equal((await post('pushInfo', push(), { token })).body.data.subscribed, true);
    assert.deepEqual((await post('pushTest', push(), { token })).body.data, { sent: true });
    assert.deepEqual((await post('pushAck', push({ id: 'n1' }), { token })).body, { data: true });
    const seen = (await testApi('/test/accounts')).body;
    assert.equal(seen.pushes.length, 1);
    assert.deepEqual(seen.installations[0].acks, ['n1']);
    const rotated = (await post('pushRotate', push(), { token })).body.data;
    assert.notEqual(rotated.publicKey, info.publicKey);
    assert.equal((await post('pushInfo', push(), { token })).body.data.subscribed, false, 'a new key needs a new subscription');
    assert.deepEqual((await post('pushUnsubscribe', push(), { token })).body, { data: true });
  });
});
