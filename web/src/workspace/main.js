// The workspace application's entry point: builds the application over
// this page's window and mounts its screens on #app.
import { createApp } from './app.js';
import { markReady, mountWorkspace } from './ui/mount.jsx';

function localStore() {
  // Storage can be switched off in a browser; the application then runs
  // without it.
  try { return window.localStorage; } catch { return null; }
}

const app = createApp({
  win: window,
  desktop: window.zarnDesktop || null,
  remote: window.zarnRemote || null,
  storage: localStore(),
  indexedDB: window.indexedDB || null,
  crypto: window.crypto,
  clock: {
    now: () => Date.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(id),
  },
  random: () => Math.random(),
});

mountWorkspace(window, document.getElementById('app'), app);
let started;
try {
  started = app.start();
} catch (e) {
  started = Promise.reject(e);
}
markReady(window, app.store, started);
