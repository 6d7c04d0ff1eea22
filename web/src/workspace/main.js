// The workspace application's entry point: mounts on #app. The views come
// with the application itself; until then it shows the PC's status.
import { h, render } from 'preact';
import { signal } from '@preact/signals';

const status = signal(null);
const failure = signal('');

function Workspace() {
  if (failure.value) return h('main', { class: 'zarn-shell' }, h('p', { class: 'zarn-error' }, failure.value));
  const s = status.value;
  if (!s) return h('main', { class: 'zarn-shell' }, h('p', null, '正在连接本机后台…'));
  return h('main', { class: 'zarn-shell' },
    h('h1', null, '岚帆 · Zarn'),
    h('p', { class: 'zarn-status', 'data-ready': String(!!s.ready) }, s.ready ? 'Codex 已就绪' : (s.reason || 'Codex 未就绪')),
    h('pre', { id: 'zarn-status' }, JSON.stringify(s, null, 2)));
}

export async function start(root = document.getElementById('app')) {
  // Outside the desktop window there is no local background to wait for:
  // the remote workspace comes with the application itself.
  if (!window.zarnDesktop) failure.value = '此功能尚未包含在此版本中';
  render(h(Workspace), root);
  if (!window.zarnDesktop) return;
  try {
    status.value = await window.zarnDesktop.call('status', {});
  } catch (e) {
    failure.value = e && e.message ? e.message : String(e);
  }
}

start();
