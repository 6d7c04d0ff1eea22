import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createDesktop, isDesktop } from '../src/remote/desktop.js';

const doc = (content) => ({ querySelector: () => (content === null ? null : { getAttribute: () => content }) });

test('the desktop shell is recognised by its exact marker and never beside a phone bridge', () => {
  assert.equal(isDesktop({}, doc('webkitgtk-4')), true);
  assert.equal(isDesktop({}, doc('webview2-1')), true);
  assert.equal(isDesktop({}, doc('webkitgtk-4 ')), false);
  assert.equal(isDesktop({}, doc('webkitgtk')), false);
  assert.equal(isDesktop({}, doc(null)), false);
  assert.equal(isDesktop({ ZarnNative: {} }, doc('webkitgtk-4')), false);
});

test('the bound call sends the id, the op and the JSON text, and unwraps the reply', async () => {
  const calls = [];
  const answers = ['{"data":{"ready":true},"sessionIPC":3}', '{"error":"请求格式无效"}', 'not json'];
  const d = createDesktop(() => ({ call: async (...a) => { calls.push(a); return answers.shift(); } }));
  assert.deepEqual(await d.call('status', { a: 1 }), { ready: true });
  await assert.rejects(d.call('status', null), { message: '请求格式无效' });
  await assert.rejects(d.call('status'), { message: '桌面组件加载失败，请重新打开岚帆' });
  assert.deepEqual(calls.map((c) => c.slice(0, 3)), [[0x5a41524e, 'status', '{"a":1}'], [0x5a41524e, 'status', 'null'], [0x5a41524e, 'status', 'null']]);
  const broken = createDesktop(() => { throw new Error('import failed'); });
  await assert.rejects(broken.ready(), { message: '桌面组件加载失败，请重新打开岚帆' });
});
