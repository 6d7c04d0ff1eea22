// Encrypted client stores of a browser or phone: unsent remote drafts and
// recently read remote thread views. Each database holds its own AES-GCM
// key, generated in the page as non-extractable and bound to one identity
// (server, user id, login); a record's additional data names that identity,
// its store and its id, so a record never opens under another identity or
// in another place. A different identity clears both databases.
//
// Exports:
//   SEALED_TEXT, DATABASES
//   createSealed({indexedDB, crypto}) -> {
//     available, bound(),
//     bind({server, userId, login}),
//     putDraft(id, value), getDraft(id), removeDraft(id),
//     putView(id, value), getView(id), clearViews(),
//     clear()   // sign-out: empties both; throws SEALED_TEXT.clearFailed
//   }
//   put* throw SEALED_TEXT.unavailable when nothing can be kept.

export const SEALED_TEXT = Object.freeze({
  unavailable: '本设备暂时无法加密保存草稿，关闭页面后可能丢失',
  clearFailed: '本设备的加密会话缓存清理失败，请检查站点存储',
});

export const DATABASES = Object.freeze({
  drafts: { name: 'zarn.remote.drafts', store: 'drafts' },
  views: { name: 'zarn.remote.views', store: 'views' },
});

const KEY_ID = 'current';
const enc = new TextEncoder();
const dec = new TextDecoder();

const request = (r) => new Promise((resolve, reject) => {
  r.onsuccess = () => resolve(r.result);
  r.onerror = () => reject(r.error || new Error('indexedDB'));
});

function openDb(idb, { name, store }) {
  const r = idb.open(name, 1);
  r.onupgradeneeded = () => {
    const db = r.result;
    if (!db.objectStoreNames.contains('keys')) db.createObjectStore('keys');
    if (!db.objectStoreNames.contains(store)) db.createObjectStore(store);
  };
  return request(r);
}

// One transaction over the given stores; fn(tx, out) queues its requests
// and may set out.value from their callbacks; resolves once committed.
function run(db, stores, mode, fn) {
  return new Promise((resolve, reject) => {
    const out = { value: undefined };
    let tx;
    try {
      tx = db.transaction(stores, mode);
      tx.oncomplete = () => resolve(out.value);
      tx.onerror = () => reject(tx.error || new Error('indexedDB'));
      tx.onabort = () => reject(tx.error || new Error('indexedDB'));
      fn(tx, out);
    } catch (e) {
      try { if (tx) tx.abort(); } catch { /* finished */ }
      reject(e);
    }
  });
}

const read = (store, key) => (tx, out) => {
  const r = tx.objectStore(store).get(key);
  r.onsuccess = () => { out.value = r.result; };
};

export function createSealed({ indexedDB: idb, crypto: webcrypto }) {
  const subtle = webcrypto && webcrypto.subtle;
  const available = !!(idb && subtle && typeof webcrypto.getRandomValues === 'function');
  const dbs = {};
  let identity = '';
  const keys = {};

  async function db(kind) {
    if (!dbs[kind]) dbs[kind] = openDb(idb, DATABASES[kind]).catch((e) => { dbs[kind] = null; throw e; });
    return dbs[kind];
  }

  async function emptyAll() {
    for (const kind of Object.keys(DATABASES)) {
      const d = await db(kind);
      await run(d, ['keys', DATABASES[kind].store], 'readwrite', (tx) => {
        tx.objectStore('keys').clear();
        tx.objectStore(DATABASES[kind].store).clear();
      });
    }
  }

  async function bindNow({ server = '', userId = '', login = '' } = {}) {
    identity = '';
    for (const k of Object.keys(keys)) delete keys[k];
    if (!available) return false;
    const id = JSON.stringify([String(server), String(userId), String(login)]);
    const held = {};
    for (const kind of Object.keys(DATABASES)) {
      const d = await db(kind);
      held[kind] = await run(d, ['keys'], 'readonly', read('keys', KEY_ID));
    }
    if (Object.values(held).some((h) => h && h.identity !== id)) {
      await emptyAll();
      for (const kind of Object.keys(held)) held[kind] = null;
    }
    for (const kind of Object.keys(DATABASES)) {
      let h = held[kind];
      if (!h || !h.key) {
        const key = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
        h = { identity: id, key };
        const d = await db(kind);
        await run(d, ['keys'], 'readwrite', (tx) => { tx.objectStore('keys').put(h, KEY_ID); });
      }
      keys[kind] = h.key;
    }
    identity = id;
    return true;
  }

  // One bind or clear at a time: two binds racing would each make a key.
  let chain = Promise.resolve();
  const queued = (fn) => {
    const next = chain.then(fn, fn);
    chain = next.catch(() => {});
    return next;
  };
  const bind = (identityOf) => queued(() => bindNow(identityOf));

  const aad = (kind, id) => enc.encode(JSON.stringify([identity, DATABASES[kind].store, String(id)]));

  async function put(kind, id, value) {
    if (!available || !identity || !keys[kind]) throw new Error(SEALED_TEXT.unavailable);
    try {
      const iv = webcrypto.getRandomValues(new Uint8Array(12));
      const data = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: aad(kind, id) }, keys[kind],
        enc.encode(JSON.stringify(value)));
      const d = await db(kind);
      await run(d, [DATABASES[kind].store], 'readwrite', (tx) => {
        tx.objectStore(DATABASES[kind].store).put({ iv, data: new Uint8Array(data) }, String(id));
      });
    } catch {
      throw new Error(SEALED_TEXT.unavailable);
    }
  }

  // A record that does not open (another identity's, damaged) reads as absent.
  async function get(kind, id) {
    if (!available || !identity || !keys[kind]) return null;
    try {
      const d = await db(kind);
      const rec = await run(d, [DATABASES[kind].store], 'readonly', read(DATABASES[kind].store, String(id)));
      if (!rec || !rec.iv || !rec.data) return null;
      const plain = await subtle.decrypt({ name: 'AES-GCM', iv: rec.iv, additionalData: aad(kind, id) }, keys[kind], rec.data);
      return JSON.parse(dec.decode(plain));
    } catch {
      return null;
    }
  }

  async function remove(kind, id) {
    if (!available) return;
    const d = await db(kind);
    await run(d, [DATABASES[kind].store], 'readwrite', (tx) => { tx.objectStore(DATABASES[kind].store).delete(String(id)); });
  }

  return {
    available,
    bound: () => !!identity,
    bind,
    putDraft: (id, v) => put('drafts', id, v),
    getDraft: (id) => get('drafts', id),
    removeDraft: (id) => remove('drafts', id).catch(() => {}),
    putView: (id, v) => put('views', id, v),
    getView: (id) => get('views', id),
    async clearViews() {
      if (!available) return;
      try {
        const d = await db('views');
        await run(d, ['views'], 'readwrite', (tx) => { tx.objectStore('views').clear(); });
      } catch {
        // What cannot be emptied must not be read again under this key.
        delete keys.views;
      }
    },
    clear: () => queued(async () => {
      identity = '';
      for (const k of Object.keys(keys)) delete keys[k];
      if (!available) return;
      try { await emptyAll(); } catch { throw new Error(SEALED_TEXT.clearFailed); }
    }),
  };
}
