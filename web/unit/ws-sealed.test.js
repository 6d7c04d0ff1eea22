import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { IDBFactory } from 'fake-indexeddb';
import { createSealed, SEALED_TEXT } from '../src/workspace/sealed.js';

const ANN = { server: 'https://cs.example', userId: 'u1', login: 'ann@example.com' };
const BOB = { server: 'https://cs.example', userId: 'u2', login: 'bob@example.com' };

const req = (r) => new Promise((ok, no) => { r.onsuccess = () => ok(r.result); r.onerror = () => no(r.error); });

// The raw records of one object store, as the page's storage holds them.
async function raw(idb, name, store) {
  const db = await req(idb.open(name, 1));
  const tx = db.transaction(store, 'readonly');
  const [keys, values] = await Promise.all([req(tx.objectStore(store).getAllKeys()), req(tx.objectStore(store).getAll())]);
  db.close();
  return keys.map((k, i) => [k, values[i]]);
}

async function putRaw(idb, name, store, key, value) {
  const db = await req(idb.open(name, 1));
  const tx = db.transaction(store, 'readwrite');
  await req(tx.objectStore(store).put(value, key));
  db.close();
}

test('a draft is sealed with a non-extractable AES-GCM key: what is stored is not the text', async () => {
  const idb = new IDBFactory();
  const sealed = createSealed({ indexedDB: idb, crypto: webcrypto });
  await sealed.bind(ANN);
  const text = '请修复登录页的跳转问题 secret-draft';
  await sealed.putDraft('thread-1', { text });
  assert.deepEqual(await sealed.getDraft('thread-1'), { text });

  const [[id, rec]] = await raw(idb, 'zarn.remote.drafts', 'drafts');
  assert.equal(id, 'thread-1');
  const bytes = Buffer.from(rec.data);
  assert.equal(bytes.includes(Buffer.from('secret-draft')), false);
  assert.equal(bytes.includes(Buffer.from(text)), false);
  const [[, key]] = await raw(idb, 'zarn.remote.drafts', 'keys');
  assert.equal(key.key.extractable, false);
  assert.equal(key.key.algorithm.name, 'AES-GCM');
  assert.equal(key.key.algorithm.length, 256);
  await assert.rejects(webcrypto.subtle.exportKey('raw', key.key));
});

test('another identity\'s key cannot open a record, and a change of identity clears both stores', async () => {
  const idb = new IDBFactory();
  const sealed = createSealed({ indexedDB: idb, crypto: webcrypto });
  await sealed.bind(ANN);
  await sealed.putDraft('t1', 'ann draft');
  await sealed.putView('t1', { messages: [1] });
  const [[, annRecord]] = await raw(idb, 'zarn.remote.drafts', 'drafts');

  await sealed.bind(BOB);
  assert.equal(await sealed.getDraft('t1'), null);
  assert.deepEqual(await raw(idb, 'zarn.remote.drafts', 'drafts'), []);
  assert.deepEqual(await raw(idb, 'zarn.remote.views', 'views'), []);

  await putRaw(idb, 'zarn.remote.drafts', 'drafts', 't1', annRecord);
  assert.equal(await sealed.getDraft('t1'), null, 'Ann\'s record does not open under Bob\'s key');

  // Within one identity a record moved to another id does not open either.
  await sealed.putDraft('t2', 'bob draft');
  const bob = new Map(await raw(idb, 'zarn.remote.drafts', 'drafts'));
  await putRaw(idb, 'zarn.remote.drafts', 'drafts', 't3', bob.get('t2'));
  assert.equal(await sealed.getDraft('t3'), null);
  assert.equal(await sealed.getDraft('t2'), 'bob draft');
});

test('the same identity keeps its key across page loads', async () => {
  const idb = new IDBFactory();
  const first = createSealed({ indexedDB: idb, crypto: webcrypto });
  await first.bind(ANN);
  await first.putView('t1', { v: 1 });
  const second = createSealed({ indexedDB: idb, crypto: webcrypto });
  await second.bind({ ...ANN });
  assert.deepEqual(await second.getView('t1'), { v: 1 });
});

test('sign-out empties both databases and nothing opens afterwards', async () => {
  const idb = new IDBFactory();
  const sealed = createSealed({ indexedDB: idb, crypto: webcrypto });
  await sealed.bind(ANN);
  await sealed.putDraft('t1', 'x');
  await sealed.putView('t1', 'y');
  await sealed.clear();
  for (const [name, store] of [['zarn.remote.drafts', 'drafts'], ['zarn.remote.drafts', 'keys'],
    ['zarn.remote.views', 'views'], ['zarn.remote.views', 'keys']]) {
    assert.deepEqual(await raw(idb, name, store), [], name + '/' + store);
  }
  assert.equal(await sealed.getDraft('t1'), null);
  await assert.rejects(sealed.putDraft('t1', 'x'), { message: SEALED_TEXT.unavailable });
});

test('a storage that fails to clear is reported; without storage or cryptography drafts are not kept', async () => {
  const broken = createSealed({ indexedDB: { open() { throw new Error('blocked'); } }, crypto: webcrypto });
  await assert.rejects(broken.clear(), { message: '本设备的加密会话缓存清理失败，请检查站点存储' });

  for (const env of [{ indexedDB: null, crypto: webcrypto }, { indexedDB: new IDBFactory(), crypto: undefined }]) {
    const none = createSealed(env);
    assert.equal(none.available, false);
    assert.equal(await none.bind(ANN), false);
    await assert.rejects(none.putDraft('t', 'x'), { message: '本设备暂时无法加密保存草稿，关闭页面后可能丢失' });
    assert.equal(await none.getDraft('t'), null);
    await none.clear();
  }
});
