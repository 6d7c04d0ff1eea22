// The fake control service as a program, for tests in any language.
//
//   node tests/fakes/control-service/server.mjs --port 0 [--control-port 0]
//       [--cert server.pem --key server.key] [--config '{"trickle":true}'] [--stdin-lifetime]
//       [--web-root DIR]
//
// Prints one line of JSON once listening: {"port":N,"control":M,"tls":bool}
// (port: /v1/host and the service's other endpoints, over wss when a
// certificate is given; control: the plain-HTTP test API of
// routes/control.mjs and the test page relay /test/client). Runs until
// SIGTERM or SIGINT, or, with --stdin-lifetime, until its stdin closes (so
// that it never outlives the test that started it).
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { startControlService } from './service.mjs';

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    'control-port': { type: 'string', default: '0' },
    host: { type: 'string', default: '127.0.0.1' },
    cert: { type: 'string' },
    key: { type: 'string' },
    config: { type: 'string' },
    'web-root': { type: 'string' },
    'stdin-lifetime': { type: 'boolean', default: false },
  },
});

const tls = values.cert ? { cert: fs.readFileSync(values.cert), key: fs.readFileSync(values.key) } : undefined;
const svc = await startControlService({
  port: Number(values.port),
  controlPort: Number(values['control-port']),
  host: values.host,
  tls,
  config: values.config ? JSON.parse(values.config) : {},
  webRoot: values['web-root'],
});
process.stdout.write(JSON.stringify({ port: svc.port, control: svc.control, tls: svc.tls }) + '\n');

async function stop() {
  await svc.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (values['stdin-lifetime']) {
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}
