// The desktop road: the shell's page runtime and the bound call.
import { TEXT, TransportError } from './rules.js';

// The shells' marker values: WebKitGTK on Linux, WebView2 on Windows.
export const SHELL_MARKERS = Object.freeze(['webkitgtk-4', 'webview2-1']);
export const RUNTIME_PATH = '/zarn/runtime.js';
export const BINDING_ID = 0x5a41524e;

// Whether the page runs in the desktop shell: no phone bridge, and the
// marker the asset handler injects.
export function isDesktop(win, doc) {
  if (win.ZarnNative) return false;
  const meta = doc.querySelector('meta[name="zarn-desktop"]');
  return !!meta && SHELL_MARKERS.includes(meta.getAttribute('content'));
}

// load(): a promise of the runtime object {call(id, op, paramsText)}.
export function createDesktop(load) {
  let runtime = null;
  const ready = () => {
    if (!runtime) {
      runtime = Promise.resolve().then(load).then((rt) => {
        if (!rt || typeof rt.call !== 'function') throw new Error('runtime');
        return rt;
      }).catch(() => { runtime = null; throw new TransportError(TEXT.desktopFailed); });
    }
    return runtime;
  };
  const call = async (op, params) => {
    const rt = await ready();
    const text = await rt.call(BINDING_ID, String(op), JSON.stringify(params === undefined ? null : params));
    let r;
    try { r = JSON.parse(text); } catch { throw new TransportError(TEXT.desktopFailed); }
    if (r && typeof r.error === 'string' && r.error) throw new TransportError(r.error);
    return r ? r.data : undefined;
  };
  return Object.freeze({ ready, call });
}
