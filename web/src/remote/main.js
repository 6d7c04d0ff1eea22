// The transport script: defines window.zarnRemote (and window.zarnDesktop
// in the desktop shell) before the application mounts.
import { createTransport } from './transport.js';
import { createDesktop, isDesktop, RUNTIME_PATH } from './desktop.js';

(() => {
  const win = window;
  const desktop = isDesktop(win, document) ? createDesktop(() => import(/* @vite-ignore */ RUNTIME_PATH).then((m) => m.default || win.zarnRuntime)) : null;
  if (desktop) {
    desktop.ready().catch(() => {});
    win.zarnDesktop = desktop;
  }
  const native = win.ZarnNative;
  let vault = null;
  if (native) {
    vault = { load: (s) => Promise.resolve(native.loadSession(s)), save: (s, t) => Promise.resolve(native.saveSession(s, t)) };
  } else if (desktop) {
    vault = { load: (s) => desktop.call('loadSession', { server: s }), save: (s, t) => desktop.call('saveSession', { server: s, token: t }) };
  }
  const transport = createTransport({
    fetch: (...a) => win.fetch(...a),
    storage: win.localStorage,
    origin: win.location.origin,
    kind: desktop ? 'desktop' : native ? 'mobile' : 'web',
    vault,
    RTCPeerConnection: win.RTCPeerConnection,
    clock: { now: () => Date.now(), setTimeout: (f, ms) => win.setTimeout(f, ms), clearTimeout: (t) => win.clearTimeout(t) },
    random: win.crypto,
    dispatch: (name, detail) => win.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail })),
    hidden: () => document.visibilityState === 'hidden',
    connection: () => navigator.connection,
    speech: () => !!win.ZarnSpeech,
  });
  const started = transport.start();
  win.zarnRemote = Object.freeze({
    call: async (op, params, transfer) => { await started; return transport.call(op, params, transfer); },
    auth: transport.auth,
    load: async () => { await started; return transport.load(); },
    get connected() { return transport.connected; },
    get interrupted() { return transport.interrupted; },
    get smallView() { return transport.smallView; },
    get canPrefetch() { return transport.canPrefetch; },
    get metrics() { return transport.metrics; },
  });
  win.addEventListener('load', () => { win.zarnRemote.load().catch(() => {}); });
  win.addEventListener('pagehide', () => transport.disconnect());
  const reset = () => transport.resetQuality();
  win.addEventListener('online', reset);
  win.addEventListener('offline', reset);
  if (navigator.connection && navigator.connection.addEventListener) navigator.connection.addEventListener('change', reset);
})();
