// The page's local-storage keys, all under one prefix, read and written so
// that a storage that throws (private mode, full quota) or holds text that
// is not JSON never breaks the page: reads fall back, writes report false.
//
// Exports:
//   PREFIX, KEYS (fixed key names), createLocal(storage) -> {get, set, remove, keys}
//   accountKey({server, email}), threadKey(account, target, cwd, threadId)

export const PREFIX = 'zarn1:';

export const KEYS = Object.freeze({
  server: 'server',
  prefs: 'prefs',
  installation: 'installation',
  remoteViewStorage: 'remoteViewStorage',
  pending: (account) => 'pending:' + account,
  draft: (thread) => 'draft:' + thread,
  pins: (account) => 'pins:' + account,
  viewedTurns: (account) => 'viewedTurns:' + account,
});

// The account as one key part; "local" for the desktop without sign-in.
export function accountKey(account) {
  if (!account || !account.email) return 'local';
  return encodeURIComponent(String(account.server || '')) + '|' + encodeURIComponent(String(account.email).toLowerCase());
}

export function threadKey(account, target, cwd, threadId) {
  return [accountKey(account), target || '', cwd || '', threadId || ''].map(encodeURIComponent).join('|');
}

export function createLocal(storage) {
  const full = (key) => PREFIX + key;
  return {
    keys: KEYS,
    get(key, fallback = null) {
      let text = null;
      try { text = storage ? storage.getItem(full(key)) : null; } catch { return fallback; }
      if (text === null || text === undefined) return fallback;
      try { return JSON.parse(text); } catch { return fallback; }
    },
    set(key, value) {
      try {
        if (!storage) return false;
        storage.setItem(full(key), JSON.stringify(value));
        return true;
      } catch { return false; }
    },
    remove(key) {
      try {
        if (!storage) return false;
        storage.removeItem(full(key));
        return true;
      } catch { return false; }
    },
  };
}
