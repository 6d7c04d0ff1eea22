import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signal } from '@preact/signals';
import { markReady } from '../src/workspace/ui/ready.js';

function setup(fields = {}) {
  const store = {};
  const base = { target: '', account: null, desktop: false, loading: false, busy: false, status: null, error: '', projects: [] };
  for (const [k, v] of Object.entries({ ...base, ...fields })) store[k] = signal(v);
  const win = { document: { body: { dataset: {} } } };
  return { store, win, ready: () => win.document.body.dataset.workspace === 'ready' };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

test('the sign-in screen is ready once the start has settled', async () => {
  const { store, win, ready } = setup();
  let finish;
  markReady(win, store, new Promise((r) => { finish = r; }));
  await settle();
  assert.equal(ready(), false);
  finish();
  await settle();
  assert.equal(ready(), true);
});

test('the workspace is ready when its first load has ended with a status or an error', async () => {
  const cases = [
    ['status', (s) => { s.status.value = { ready: false, reason: 'x' }; }],
    ['error', (s) => { s.error.value = '执行电脑离线，请稍后重试'; }],
  ];
  for (const [name, result] of cases) {
    const { store, win, ready } = setup({ desktop: true, target: 'local' });
    // A start that never settles: it keeps running the refresh loop.
    markReady(win, store, new Promise(() => {}));
    await settle();
    assert.equal(ready(), false, name);
    store.loading.value = true;
    await settle();
    assert.equal(ready(), false, name);
    result(store);
    await settle();
    assert.equal(ready(), false, `${name}: still loading`);
    store.loading.value = false;
    await settle();
    assert.equal(ready(), true, name);
  }
});

test('a start that fails still lets the page be marked', async () => {
  const { store, win, ready } = setup({ desktop: true, target: 'local' });
  markReady(win, store, Promise.reject(new Error('boom')));
  await settle();
  assert.equal(ready(), false);
  store.error.value = '无法连接本机后台';
  await settle();
  assert.equal(ready(), true);
});
