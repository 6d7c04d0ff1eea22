// The page events the workspace listens to, from the desktop shell, the
// transport script, a phone shell and the push service worker.
//
// Exports:
//   PAGE_EVENTS: every window event name handled
//   WORKER_MESSAGES: the service worker's message types handled
//   attachEvents({win, doc, worker, handlers}) -> detach()
//     handlers: {[event name or message type]: (detail, event) => void};
//     a handler left out does nothing.

export const PAGE_EVENTS = Object.freeze([
  'zarn-notification', 'zarn-desktop-connected', 'zarn-tray-hide', 'zarn-tray-show', 'zarn-tray-check',
  'zarn-update-check', 'zarn-transport-state', 'zarn-revoked', 'zarn-voice-disconnected', 'zarn-speech',
  'zarn-push-token',
]);

export const WORKER_MESSAGES = Object.freeze(['open-notice', 'push-subscription-changed']);

export function attachEvents({ win, doc = null, worker = null, handlers = {} }) {
  const undo = [];
  const on = (target, name, fn) => {
    target.addEventListener(name, fn);
    undo.push(() => target.removeEventListener(name, fn));
  };
  for (const name of PAGE_EVENTS) {
    on(win, name, (ev) => {
      const fn = handlers[name];
      if (fn) fn(ev && 'detail' in ev ? ev.detail : undefined, ev);
    });
  }
  for (const name of ['online', 'offline', 'visibilitychange', 'focus', 'pageshow']) {
    const at = name === 'visibilitychange' && doc ? doc : win;
    if (handlers[name]) on(at, name, (ev) => handlers[name](undefined, ev));
  }
  if (worker && typeof worker.addEventListener === 'function') {
    on(worker, 'message', (ev) => {
      const data = ev && ev.data;
      if (!data || typeof data.type !== 'string' || !WORKER_MESSAGES.includes(data.type)) return;
      const fn = handlers[data.type];
      if (fn) fn(data, ev);
    });
  }
  return () => { for (const u of undo.splice(0)) u(); };
}
