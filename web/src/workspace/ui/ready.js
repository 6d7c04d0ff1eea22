// Which screen the store asks for, and the body's ready mark once the
// first list load has settled. Pure: the window comes as an argument.
import { effect, signal } from '@preact/signals';

export function screenOf(store) {
  if (store.target.value) return 'workspace';
  if (!store.desktop.value && !store.account.value) return 'signin';
  return 'targets';
}

// Nothing loads any more and the screen has what it waited for: the
// sign-in form, the device list, or a status (a failed read gives one too).
function settled(store) {
  if (store.loading.value || store.busy.value) return false;
  const screen = screenOf(store);
  if (screen === 'signin' || screen === 'targets') return true;
  return store.status.value !== null || store.error.value !== '' || store.projects.value.length > 0;
}

// Marks the body after the application's start has settled, or after a
// load it began has ended, whichever comes first: a start that keeps
// running its loop still lets the mark come.
export function markReady(win, store, started) {
  const startDone = signal(false);
  let sawLoading = false;
  let done = false;
  const dispose = effect(() => {
    if (store.loading.value) sawLoading = true;
    const ready = settled(store);
    if (done || !ready || !(startDone.value || sawLoading)) return;
    done = true;
    win.document.body.dataset.workspace = 'ready';
    queueMicrotask(() => dispose());
  });
  Promise.resolve(started).catch(() => {}).then(() => { startDone.value = true; });
}
