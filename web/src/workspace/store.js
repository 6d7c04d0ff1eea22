// The one reactive store of the workspace: a signal per screen field.
import { signal } from '@preact/signals';

export function createStore() {
  return {
    target: signal(''),
    account: signal(null),
    devices: signal([]),
    status: signal(null),
    settings: signal(null),
    projects: signal([]),
    threads: signal([]),
    thread: signal(null),
    cwd: signal(''),
    archived: signal(false),
    notices: signal([]),
    pending: signal([]),
    draft: signal(''),
    files: signal([]),
    queue: signal([]),
    page: signal('chats'),
    dialog: signal(null),
    inboxOpen: signal(false),
    gitOpen: signal(false),
    chatOpen: signal(false),
    phone: signal(false),
    trayHidden: signal(false),
    busy: signal(false),
    requestBusy: signal(false),
    loading: signal(false),
    offline: signal(false),
    live: signal(false),
    preview: signal(null),
    pins: signal([]),
    voice: signal(null),
    models: signal([]),
    summary: signal(null),
    threadLimit: signal(200),
    error: signal(''),
    notice: signal(''),
    progress: signal(null),
    signIn: signal({ step: 'email', server: '', email: '', sending: false }),
    failedProjects: signal([]),
    desktop: signal(false),
    details: signal(new Map()),
  };
}

// Message ids repeat across turns: a detail is kept under its turn and id.
export function detailKey(id, turnId) {
  return turnId ? `${turnId}/${id}` : String(id);
}
