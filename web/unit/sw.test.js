import { test } from 'node:test';
import assert from 'node:assert/strict';
import { notificationFor, isAppWindow } from '../src/sw.js';

test('push notifications show only texts chosen by status', () => {
  const cases = [
    [{ id: 'n1', status: 'approval', body: '<b>server text</b>' }, 'Codex 正在等待审批'],
    [{ id: 'n1', status: 'completed', title: 'x' }, '本轮任务已完成'],
    [{ id: 'n1', status: 'toString' }, '有一条新提醒'],
    [{ id: 'n1' }, '有一条新提醒'],
  ];
  for (const [payload, body] of cases) {
    const n = notificationFor(JSON.stringify(payload));
    assert.equal(n.title, '岚帆');
    assert.deepEqual(n.options, { body, tag: 'zarn:n1', renotify: false, data: { id: 'n1' } });
  }
  for (const bad of ['{', JSON.stringify({ status: 'test' }), JSON.stringify({ id: '' }), JSON.stringify({ id: 'x'.repeat(241) }), JSON.stringify({ id: 7 })]) {
    assert.equal(notificationFor(bad), null, bad);
  }
});

test('application windows are the scope page of the same origin', () => {
  const scope = 'https://zarn.example/app/';
  assert.ok(isAppWindow('https://zarn.example/app/', scope));
  assert.ok(isAppWindow('https://zarn.example/app/index.html#x', scope));
  assert.ok(!isAppWindow('https://zarn.example/app/other.html', scope));
  assert.ok(!isAppWindow('https://evil.example/app/', scope));
});
