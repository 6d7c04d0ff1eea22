import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStore } from '../src/workspace/store.js';
import { createCalls, createGenerations } from '../src/workspace/calls.js';
import { createLocal, accountKey } from '../src/workspace/storage.js';
import { createAccount } from '../src/workspace/account.js';
import { fakeRoad, MemoryStorage } from './fakes.js';

const ACCOUNT = { server: 'https://cs.example', email: 'ann@example.com' };

function setup({ desktop = false, handlers = {}, desk = {}, target = 'dev1' } = {}) {
  const remote = fakeRoad({
    devices: () => [{ id: 'dev1', online: true }, { id: 'dev2', online: false }],
    me: () => ({ email: 'Ann@example.com', id: 'u1' }),
    logout: () => true,
    disconnect: () => true,
    connect: (p) => ({ id: p.id, online: true }),
    ...handlers,
  }, { connected: target === 'local' ? '' : target, load: async () => ({ ...ACCOUNT, token: 'tok' }) });
  const desktopRoad = desktop ? fakeRoad({ threads: () => [], settings: () => ({ autoAccess: true }), ...desk }) : null;
  const store = createStore();
  const gens = createGenerations();
  const storage = new MemoryStorage();
  const local = createLocal(storage);
  const sealedLog = [];
  const sealed = { bind: async (id) => { sealedLog.push(['bind', id]); }, clear: async () => { sealedLog.push(['clear']); } };
  const calls = createCalls({ store, gens, desktop: desktopRoad, remote });
  const counts = { reload: 0, settings: 0, cleared: 0 };
  const account = createAccount({
    store, calls, local, sealed: desktop ? null : sealed, gens, remote, desktop,
    reload: async () => { counts.reload++; }, reloadSettings: async () => { counts.settings++; },
    clearTarget: () => { counts.cleared++; store.threads.value = []; },
  });
  store.account.value = { ...ACCOUNT };
  store.target.value = target;
  return { store, remote, desktopRoad, account, sealedLog, counts, local, storage };
}

test('the account check reads devices and me together and binds the sealed stores to that identity', async () => {
  const s = setup();
  assert.equal(await s.account.check(), true);
  assert.deepEqual(s.remote.ops().slice(0, 2), ['devices', 'me']);
  assert.deepEqual(s.store.devices.value.map((d) => d.id), ['dev1', 'dev2']);
  assert.deepEqual(s.sealedLog, [['bind', { server: ACCOUNT.server, userId: 'u1', login: ACCOUNT.email }]]);
  assert.equal(s.store.account.value.email, ACCOUNT.email, 'an email differing only in case is the same');
});

test('a changed email disconnects and signs out', async () => {
  const s = setup({ handlers: { me: () => ({ email: 'bob@example.com' }) } });
  s.store.threads.value = [{ id: 't' }];
  assert.equal(await s.account.check(), false);
  assert.equal(s.store.account.value, null);
  assert.equal(s.store.error.value, '登录身份已变更，请重新登录');
  assert.ok(s.remote.ops().includes('logout'));
  assert.ok(s.remote.ops().includes('disconnect'));
  assert.equal(s.store.target.value, '');
  assert.deepEqual(s.store.threads.value, []);
  assert.deepEqual(s.sealedLog, [['clear']], 'the sealed stores are cleared, not bound to the other login');
});

test('a target that is no longer registered is dropped with its pending records', async () => {
  for (const desktop of [false, true]) {
    const s = setup({ desktop, handlers: { devices: () => [{ id: 'dev2', online: true }] } });
    const key = s.local.keys.pending(accountKey(ACCOUNT));
    const records = [{ op: 'send', requestId: 'r1', target: 'dev1' }, { op: 'send', requestId: 'r2', target: 'dev2' }];
    s.local.set(key, records);
    s.store.pending.value = records;
    assert.equal(await s.account.check(), false);
    assert.equal(s.store.error.value, '设备登记已撤销');
    assert.equal(s.store.target.value, desktop ? 'local' : '');
    assert.ok(s.remote.ops().includes('disconnect'));
    assert.deepEqual(s.store.pending.value.map((r) => r.requestId), ['r2']);
    assert.deepEqual(s.local.get(key).map((r) => r.requestId), ['r2']);
    assert.equal(s.store.account.value.email, ACCOUNT.email, 'the account stays signed in');
    assert.equal(s.counts.reload, desktop ? 1 : 0, 'the desktop returns to this PC\'s list');
  }
});

test('choosing a device connects over the data channel; this PC only on the desktop', async () => {
  const s = setup({ target: '' });
  s.store.devices.value = [{ id: 'dev1', online: true }, { id: 'dev2', online: false }];
  await s.account.chooseTarget('dev1');
  assert.deepEqual(s.remote.log.find((e) => e.op === 'connect').params, { id: 'dev1' });
  assert.equal(s.store.target.value, 'dev1');
  assert.equal(s.counts.reload, 1);
  await assert.rejects(s.account.chooseTarget('dev2'), { message: '执行电脑离线，请稍后重试' });
  await assert.rejects(s.account.chooseTarget('gone'), { message: '设备登记已撤销' });
  await assert.rejects(s.account.chooseTarget('local'), { message: '请回到 Windows 执行电脑操作' });
  assert.equal(s.store.target.value, 'dev1');
});

test('on the desktop the account is handed to the background once, then warmed up and reloaded', async () => {
  const s = setup({ desktop: true, target: 'local', desk: { syncHost: () => ({ autoAccess: true, accessRevoked: false }) } });
  s.store.settings.value = { autoAccess: false, accessRevoked: false };
  assert.equal(await s.account.syncHost(), true);
  assert.equal(await s.account.syncHost(), false, 'once per account');
  const ops = s.desktopRoad.log;
  assert.deepEqual(ops.map((e) => e.op), ['syncHost', 'threads']);
  assert.deepEqual(ops[0].params, { server: ACCOUNT.server, email: ACCOUNT.email, token: 'tok' });
  assert.deepEqual(ops[1].params, { providerId: 'codex', archived: false, limit: 2000 });
  assert.deepEqual(s.counts, { reload: 1, settings: 1, cleared: 0 });

  for (const settings of [{ accessRevoked: false }, { autoAccess: true, accessRevoked: true }]) {
    const t = setup({ desktop: true, target: 'local', desk: { syncHost: () => ({}) } });
    t.store.settings.value = settings;
    assert.equal(await t.account.syncHost(), false);
    assert.equal(t.desktopRoad.log.length, 0);
  }
});

test('signing out stops hosting when remote access is on, returns to this PC and logs out', async () => {
  const s = setup({ desktop: true, target: 'dev1', desk: { hostStop: () => true } });
  s.store.settings.value = { enabled: true };
  await s.account.signOut();
  assert.deepEqual(s.desktopRoad.ops(), ['hostStop']);
  assert.ok(s.remote.ops().includes('logout'));
  assert.equal(s.store.target.value, 'local');
  assert.equal(s.store.account.value, null);
});
