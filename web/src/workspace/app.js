// The workspace application without its views.
//
// Exports:
//   createApp(env) -> {store, actions, start(), stop()}
//     env: {win, doc?, desktop (window.zarnDesktop or null), remote (window.zarnRemote or null),
//           storage (localStorage-like), indexedDB, crypto, clock: {now, setTimeout, clearTimeout},
//           random: () => number, worker? (navigator.serviceWorker)}
//     store: the signals of store.js.
//     actions: requestCode(server, email), login(code), signOut(), chooseTarget(id),
//       refreshDevices(), openProject(cwd), closeProject(), showArchived(bool),
//       openThread(threadId), closeThread(), readDetail(messageId), setPage(name),
//       reload(), dismissError(); each resolves (never throws), a failure lands in
//       store.error.
//     start() resolves once the first list load has settled (success or not);
//     stop() ends the loop and detaches the page events.
//   REVOKED_TEXT
import { composeApp } from './compose.js';
import { createThreadReader } from './reader.js';
import { createRefreshLoop } from './refresh.js';
import { createPreloader } from './preload.js';
import { readItem } from './items.js';

export { REVOKED_TEXT } from './compose.js';

export function createApp(env) {
  return composeApp(env, { createThreadReader, createRefreshLoop, createPreloader, readItem });
}
