// The push service worker: shows notifications chosen by status only and
// never caches project or login data.
const BODIES = {
  approval: 'Codex 正在等待审批', question: 'Codex 需要你的回答', failed: '任务执行失败',
  completed: '本轮任务已完成', offline: '执行电脑离线', online: '执行电脑已上线', test: '测试通知',
};

export function noticeId(v) {
  return typeof v === 'string' && v.length > 0 && v.length <= 240 ? v : '';
}

export function notificationFor(payload) {
  let p;
  try { p = JSON.parse(payload); } catch { return null; }
  const id = noticeId(p && p.id);
  if (!id) return null;
  const body = Object.prototype.hasOwnProperty.call(BODIES, p.status) ? BODIES[p.status] : '有一条新提醒';
  return { title: '岚帆', options: { body, tag: 'zarn:' + id, renotify: false, data: { id } } };
}

// Application windows: same origin, the scope path or scope + index.html.
export function isAppWindow(clientUrl, scope) {
  let c; let s;
  try { c = new URL(clientUrl); s = new URL(scope); } catch { return false; }
  return c.origin === s.origin && (c.pathname === s.pathname || c.pathname === s.pathname + 'index.html');
}

if (typeof ServiceWorkerGlobalScope !== 'undefined' && self instanceof ServiceWorkerGlobalScope) {
  const appWindows = async () => {
    const all = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
    return all.filter((c) => isAppWindow(c.url, self.registration.scope));
  };
  self.addEventListener('install', () => self.skipWaiting());
  self.addEventListener('activate', (ev) => ev.waitUntil(self.clients.claim()));
  self.addEventListener('push', (ev) => {
    const n = notificationFor(ev.data ? ev.data.text() : '');
    if (n) ev.waitUntil(self.registration.showNotification(n.title, n.options));
  });
  self.addEventListener('pushsubscriptionchange', (ev) => {
    ev.waitUntil(appWindows().then((ws) => ws.forEach((w) => w.postMessage({ type: 'push-subscription-changed' }))));
  });
  self.addEventListener('notificationclick', (ev) => {
    ev.notification.close();
    const id = noticeId(ev.notification.data && ev.notification.data.id);
    if (!id) return;
    ev.waitUntil((async () => {
      for (const w of await appWindows()) {
        try { await w.focus(); w.postMessage({ type: 'open-notice', id }); return; } catch { /* try the next */ }
      }
      await self.clients.openWindow(self.registration.scope + '#notice=' + encodeURIComponent(id));
    })());
  });
}
