// Bundles the front-end into its fixed file names under the output folder.
//   node web/build.mjs <out>
import { build } from 'esbuild';
import { cpSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) { console.error('usage: build.mjs <out>'); process.exit(2); }
mkdirSync(join(out, 'assets'), { recursive: true });
cpSync(join(here, 'public'), out, { recursive: true });
const common = { bundle: true, minify: true, target: 'es2020', legalComments: 'none', logLevel: 'error' };
await build({ ...common, entryPoints: [join(here, 'src/remote/main.js')], format: 'iife', outfile: join(out, 'zarn-remote.js') });
await build({ ...common, entryPoints: [join(here, 'src/sw.js')], format: 'iife', outfile: join(out, 'zarn-sw.js') });
await build({ ...common, entryPoints: [join(here, 'src/workspace/main.js')], format: 'esm', outfile: join(out, 'assets/workspace.js'),
  jsx: 'automatic', jsxImportSource: 'preact' });
await build({ ...common, entryPoints: [join(here, 'src/style.css')], outfile: join(out, 'assets/index-BzmTC3Cg.css') });
