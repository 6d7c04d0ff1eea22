// The line protocol of the e2e drivers: one JSON command per line on
// standard input, handled one after another in the order they came, and
// one JSON object per line on standard output for each answer.
//
//   serveCommands(handle, finish, { type: 'ready' });
import readline from 'node:readline';

export function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

export function failure(err) {
  return { type: 'error', message: String(err && err.message ? err.message : err) };
}

// handle(command) answers through emit; a failure answers {type: 'error'}.
// The end of input finishes with 0 once the last command is done, a signal
// with 1. ready, when given, is emitted at once.
export function serveCommands(handle, finish, ready = null) {
  let queue = Promise.resolve();
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    if (!line.trim()) return;
    queue = queue.then(() => handle(JSON.parse(line))).catch((err) => emit(failure(err)));
  });
  lines.on('close', () => queue.finally(() => finish(0)));
  for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => finish(1));
  if (ready) emit(ready);
}
