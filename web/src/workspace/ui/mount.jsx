// Mounts the screens over an application's store and actions: the theme
// and the narrow layout follow the system.
import { render } from 'preact';
import DOMPurify from 'dompurify';
import { App } from './app.jsx';
import { warmMarkdown } from './markdown.js';

export { markReady } from './ready.js';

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

export function mountWorkspace(win, root, app) {
  followTheme(win);
  followWidth(win, app.store);
  render(<App store={app.store} actions={app.actions} />, root);
  // While the first list is on its way.
  win.setTimeout(() => warmMarkdown(DOMPurify), 0);
}
