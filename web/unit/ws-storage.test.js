import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createLocal, accountKey, threadKey } from '../src/workspace/storage.js';
import { MemoryStorage } from './fakes.js';

test('keys carry the zarn1: prefix and values round-trip as JSON', () => {
  const storage = new MemoryStorage();
  const local = createLocal(storage);
  const account = accountKey({ server: 'https://cs.example', email: 'Ann@Example.com' });
  assert.equal(local.set(local.keys.pins(account), [{ cwd: '/a', threadId: 't' }]), true);
  assert.equal(local.set(local.keys.server, 'https://cs.example'), true);
  assert.deepEqual([...storage.m.keys()], ['zarn1:pins:' + account, 'zarn1:server']);
  assert.deepEqual(local.get(local.keys.pins(account)), [{ cwd: '/a', threadId: 't' }]);
  assert.equal(accountKey({ server: 'https://cs.example', email: 'ann@example.com' }), account);
  assert.notEqual(threadKey(null, 'local', '/a|b', 't'), threadKey(null, 'local', '/a', 'b|t'));
  for (const k of [local.keys.pending('x'), local.keys.draft('x'), local.keys.viewedTurns('x')]) {
    assert.match(k, /^(pending|draft|viewedTurns):x$/);
  }
});

test('a storage that throws or holds damaged text never breaks the page', () => {
  const throwing = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('quota'); }, removeItem() { throw new Error('denied'); } };
  const cases = [
    ['throws', createLocal(throwing)],
    ['absent', createLocal(null)],
    ['bad JSON', createLocal(new MemoryStorage({ 'zarn1:prefs': '{not json' }))],
  ];
  for (const [name, local] of cases) {
    assert.deepEqual(local.get(local.keys.prefs, { theme: 'auto' }), { theme: 'auto' }, name);
  }
  assert.equal(cases[0][1].set('prefs', {}), false);
  assert.equal(cases[0][1].remove('prefs'), false);
  assert.equal(cases[1][1].set('prefs', {}), false);
});
