// Mounts the screens over an application's store and actions: the theme
// and the narrow layout follow the system, and the body is marked ready
// once the first list load has settled.
import { render } from 'preact';
import { effect } from '@preact/signals';
import { App, screenOf } from './app.jsx';

const PHONE_QUERY = '(max-width: 760px)';

export function followTheme(win) {
  const doc = win.document;
  const query = win.matchMedia ? win.matchMedia('(prefers-color-scheme: dark)') : null;
  const apply = () => { doc.documentElement.dataset.theme = query && query.matches ? 'dark' : 'light'; };
  apply();
  if (query && query.addEventListener) query.addEventListener('change', apply);
}

function followWidth(win, store) {
  const query = win.matchMedia ? win.matchMedia(PHONE_QUERY) : null;
  if (!query) return;
  const apply = () => { if (store.phone.peek() !== query.matches) store.phone.value = query.matches; };
  apply();
  if (query.addEventListener) query.addEventListener('change', apply);
}

// The first load has settled when nothing loads any more and the screen
// has what it waited for: the sign-in form, the device list, or a status.
function settled(store) {
  if (store.loading.value || store.busy.value) return false;
  const screen = screenOf(store);
  if (screen === 'signin' || screen === 'targets') return true;
  return store.status.value !== null || store.error.value !== '' || store.projects.value.length > 0;
}

export function markReady(win, store, started) {
  let dispose = null;
  let done = false;
  Promise.resolve(started).catch(() => {}).then(() => {
    dispose = effect(() => {
      if (done || !settled(store)) return;
      done = true;
      win.document.body.dataset.workspace = 'ready';
      if (dispose) queueMicrotask(dispose);
    });
    if (done) dispose();
  });
}

export function mountWorkspace(win, root, app) {
  followTheme(win);
  followWidth(win, app.store);
  render(<App store={app.store} actions={app.actions} />, root);
}
