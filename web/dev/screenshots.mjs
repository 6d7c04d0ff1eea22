// Bundles the fixture screens, opens them in headless Chromium at desktop
// and phone sizes in both themes, saves screenshots and checks what a
// user relies on: no model HTML reaches the page unsanitised, nothing
// overflows a phone's width, and the page's contract attributes are there.
//
//   node web/dev/screenshots.mjs [out-dir]
// Exits 1 when a check fails; the screenshots are written in any case.
import { build } from 'esbuild';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] || join(tmpdir(), 'zarn-ui-screens'));
mkdirSync(out, { recursive: true });
const site = mkdtempSync(join(tmpdir(), 'zarn-ui-preview-'));

await build({
  entryPoints: [join(here, 'preview.jsx')], bundle: true, format: 'iife', outfile: join(site, 'preview.js'),
  jsx: 'automatic', jsxImportSource: 'preact', target: 'es2020', logLevel: 'error',
});
copyFileSync(join(here, '../src/style.css'), join(site, 'style.css'));
writeFileSync(join(site, 'index.html'), `<!doctype html><html lang="zh-Hans"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1"><link rel="stylesheet" href="./style.css">
</head><body><div id="app"></div><script src="./preview.js"></script></body></html>`);
const index = pathToFileURL(join(site, 'index.html')).href;

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser || command -v google-chrome'],
    { encoding: 'utf8' }).trim();
}

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

const browser = await chromium.launch({
  executablePath: chromiumPath(),
  headless: true,
  args: ['--disable-gpu', ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [])],
});

async function open(ctx, query) {
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => { errors.push(`dialog: ${d.message()}`); d.dismiss(); });
  await page.goto(`${index}?${query}`);
  await page.waitForSelector('body[data-workspace="ready"]', { timeout: 10_000 });
  page.zarnErrors = errors;
  return page;
}

// Visible elements that reach past the viewport's right edge without a
// scrolling or clipping container to hold them.
async function overflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const bad = [];
    if (document.documentElement.scrollWidth > width + 1) bad.push(`page scrolls sideways (${document.documentElement.scrollWidth}px)`);
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.right <= width + 1) continue;
      let held = false;
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowX !== 'visible') { held = p.getBoundingClientRect().right <= width + 1; break; }
      }
      if (!held) bad.push(`${el.tagName.toLowerCase()}.${el.className} right=${Math.round(r.right)}`);
    }
    return bad.slice(0, 5);
  });
}

async function shot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(out, `${name}.png`) });
}

async function expandFolded(page) {
  for (const id of ['c2', 'f1', 'c3']) {
    await page.click(`[data-message="${id}"] [data-action="expand"]`);
  }
  await page.waitForSelector('[data-detail="c3"]', { timeout: 5000 });
  await page.click('[data-message="a3"] [data-action="expand"]');
  await page.waitForSelector('[data-detail="a3"]', { timeout: 5000 });
}

const sizes = { desktop: { width: 1280, height: 800 }, phone: { width: 360, height: 780 } };
for (const scheme of ['light', 'dark']) {
  for (const [size, viewport] of Object.entries(sizes)) {
    const ctx = await browser.newContext({ viewport, colorScheme: scheme, deviceScaleFactor: 1 });
    const tag = `${size}-${scheme}`;
    const phone = size === 'phone';

    // The open thread: desktop window on this PC, the phone on a remote PC.
    const page = await open(ctx, `screen=${phone ? 'remote' : 'workspace'}&late=1`);
    await page.waitForSelector('[data-open-thread]');
    check(await page.evaluate(() => document.documentElement.dataset.theme) === scheme, `${tag}: theme is not ${scheme}`);
    check(await page.locator('[data-open-thread="th-login"]').count() === 1, `${tag}: no open thread`);
    check(await page.locator('[data-message="u1"][data-role="user"]').count() === 1, `${tag}: no user message`);
    check(await page.locator('[data-message="a1"][data-role="assistant"] table').count() === 1, `${tag}: Markdown table not rendered`);
    for (const sel of ['[data-action="send"][disabled]', '[data-action="thread-menu"][disabled]', '[data-action="accept"][disabled]',
      '[data-action="decline"][disabled]', '[data-item-kind="command"] [data-action="expand"]', '[data-item-kind="diff"] [data-action="expand"]']) {
      check(await page.locator(sel).count() > 0, `${tag}: missing ${sel}`);
    }
    if (!phone) {
      check(await page.locator('[data-target="local"][aria-pressed="true"]').count() === 1, `${tag}: this PC not chosen`);
      check(await page.locator('[data-thread="th-build"][data-status="running"]').count() === 1, `${tag}: running thread row`);
      check(await page.locator('[data-action="settings"][disabled]').count() === 1, `${tag}: settings entry not disabled`);
    }
    await shot(page, `${tag}-thread`);
    // A refresh of the thread leaves a reader who scrolled up where they are.
    const kept = await page.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const { store } = window.zarnPreview;
      const el = document.querySelector('.thread-scroll');
      const bottom = el.scrollTop;
      el.scrollTop = 0;
      await frame();
      store.thread.value = { ...store.thread.value, messages: [...store.thread.value.messages] };
      await frame();
      const after = el.scrollTop;
      el.scrollTop = el.scrollHeight;
      return { bottom, after };
    });
    check(kept.bottom > 0 && kept.after === 0, `${tag}: scroll position not kept over a refresh ${JSON.stringify(kept)}`);
    await expandFolded(page);
    check(await page.locator('[data-item-kind="diff"] .diff-add').count() > 0, `${tag}: diff lines not shown`);
    await page.locator('[data-message="c3"]').scrollIntoViewIfNeeded();
    await shot(page, `${tag}-expanded`);
    await page.evaluate(() => document.querySelector('[data-message="f1"]').scrollIntoView({ block: 'start' }));
    await shot(page, `${tag}-diff`);
    check((await overflow(page)).length === 0, `${tag}: overflow ${JSON.stringify(await overflow(page))}`);
    await page.locator('[data-pending="ap1"]').scrollIntoViewIfNeeded();
    await shot(page, `${tag}-approval`);
    check(page.zarnErrors.length === 0, `${tag}: page errors ${page.zarnErrors.join('; ')}`);
    await page.close();

    // Lists and sign-in.
    const screens = phone ? ['list', 'threads', 'question', 'signin', 'targets'] : ['question', 'signin'];
    for (const screen of screens) {
      const extra = screen === 'list' ? '&error=执行电脑离线，请稍后重试&legacy=1' : screen === 'question' ? '&slow=1' : '';
      const p = await open(ctx, `screen=${screen}${extra}`);
      if (screen === 'signin') {
        check(await p.locator('form[data-view="signin"] input[name="server"]').count() === 1, `${tag}: no server input`);
        await p.fill('input[name="email"]', 'lin@example.com');
        await p.click('[data-action="request-code"]');
        await p.waitForSelector('input[name="code"]');
        check(await p.locator('[data-action="login"]').count() === 1, `${tag}: no login button`);
      }
      if (screen === 'list') {
        check(await p.locator('[data-error]').count() === 1, `${tag}: error banner missing`);
        check(await p.locator('[data-project="/home/lin/src/zarn-web"]').count() === 1, `${tag}: project row`);
        check(await p.locator('[data-target="dev-office"][aria-pressed="true"]').count() === 1, `${tag}: chosen PC`);
      }
      if (screen === 'threads') {
        check(await p.locator('[data-thread="th-login"][data-status="approval"]').count() === 1, `${tag}: approval row`);
      }
      if (screen === 'question') check(await p.locator('[data-progress="slow"]').count() > 0, `${tag}: slow mark missing`);
      await shot(p, `${tag}-${screen}`);
      check((await overflow(p)).length === 0, `${tag}-${screen}: overflow ${JSON.stringify(await overflow(p))}`);
      check(p.zarnErrors.length === 0, `${tag}-${screen}: page errors ${p.zarnErrors.join('; ')}`);
      await p.close();
    }
    await ctx.close();
  }
}

// A long thread draws its newest messages; older ones come a page at a
// time on request, and the reader stays on the message they were at.
{
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await open(ctx, 'screen=long');
  const drawn = () => page.locator('[data-open-thread="th-long"] [data-message]').count();
  check(await drawn() === 80, `long thread: ${await drawn()} messages drawn at first`);
  check(await page.locator('[data-message="a499"]').count() === 1, 'long thread: newest message not drawn');
  const top = () => page.evaluate(() => document.querySelector('[data-message="q420"]').getBoundingClientRect().top);
  await page.evaluate(() => { document.querySelector('.thread-scroll').scrollTop = 0; });
  const before = await top();
  await page.click('[data-action="show-older"]');
  check(await drawn() === 280, `long thread: ${await drawn()} messages after one more page`);
  check(Math.abs(await top() - before) < 2, `long thread: the reader's place moved by ${await top() - before}px`);
  check(page.zarnErrors.length === 0, `long thread: page errors ${page.zarnErrors.join('; ')}`);
  await ctx.close();
}

// A long thread opened after the page was drawn: its first painted frame
// holds only the newest messages, at the bottom of the view; the rest of
// the window follows after that frame, and the view stays at the bottom.
{
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await open(ctx, 'screen=long');
  const first = await page.evaluate(() => new Promise((resolve) => {
    const { store } = window.zarnPreview;
    const thread = store.thread.value;
    const held = () => {
      const el = document.querySelector('[data-open-thread="th-long"] .thread-scroll');
      const list = el.querySelectorAll('[data-message]');
      const last = list[list.length - 1].getBoundingClientRect();
      return { drawn: list.length, newest: list[list.length - 1].dataset.message,
        bottom: el.scrollHeight - el.scrollTop - el.clientHeight, inView: last.bottom <= el.getBoundingClientRect().bottom + 1,
        strong: !!list[list.length - 1].querySelector('.markdown strong') };
    };
    const seen = () => document.querySelector('[data-open-thread="th-long"] [data-message]');
    // The place is read in the frame itself: what is painted, not what a later task set.
    const painted = () => requestAnimationFrame(() => {
      const place = held();
      const ch = new MessageChannel();
      ch.port1.onmessage = () => resolve(place);
      ch.port2.postMessage(0);
    });
    // Closed, then opened again once that is painted.
    store.thread.value = null;
    requestAnimationFrame(() => setTimeout(() => {
      const obs = new MutationObserver(() => { if (seen()) { obs.disconnect(); painted(); } });
      obs.observe(document.body, { subtree: true, childList: true });
      store.thread.value = thread;
    }, 0));
  }));
  check(first.drawn > 0 && first.drawn < 80, `long thread: the first frame drew ${first.drawn} messages`);
  check(first.newest === 'a499' && first.inView && first.strong && first.bottom < 2,
    `long thread: the first frame does not show the newest message at the bottom ${JSON.stringify(first)}`);
  await page.waitForFunction(() => document.querySelectorAll('[data-open-thread="th-long"] [data-message]').length === 80);
  const settled = await page.evaluate(() => {
    const el = document.querySelector('.thread-scroll');
    return { bottom: el.scrollHeight - el.scrollTop - el.clientHeight, button: !!document.querySelector('[data-action="show-older"]') };
  });
  check(settled.bottom < 2 && settled.button, `long thread: after the rest was drawn ${JSON.stringify(settled)}`);
  // A message whose text changed is drawn anew, though its rendering is kept.
  const redrawn = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const { store } = window.zarnPreview;
    const messages = store.thread.value.messages.slice();
    const i = messages.length - 1;
    messages[i] = { ...messages[i], text: '改过的 *回答*' };
    store.thread.value = { ...store.thread.value, messages };
    await frame();
    const again = store.thread.value.messages.slice();
    again[i] = { ...again[i] };
    store.thread.value = { ...store.thread.value, messages: again };
    await frame();
    return document.querySelector('[data-message="a499"] .markdown').innerHTML;
  });
  check(redrawn.includes('<em>回答</em>') && redrawn.includes('改过的'), `long thread: changed text not drawn: ${redrawn}`);
  await shot(page, 'desktop-light-long');
  check(page.zarnErrors.length === 0, `long thread reopened: page errors ${page.zarnErrors.join('; ')}`);
  await ctx.close();
}

// Assistant Markdown through the real sanitiser in the browser: neither a
// script, an event attribute nor a script link reaches the page.
{
  const ctx = await browser.newContext();
  const page = await open(ctx, 'screen=workspace');
  const samples = [
    'hi <script>window.zarnHit = 1</script> there',
    '<img src=x onerror="window.zarnHit = 2">',
    '[link](javascript:window.zarnHit=3) and <a href="javascript:window.zarnHit=4">raw</a>',
    '[spaced](  java\tscript:window.zarnHit=5)',
    '<svg onload="window.zarnHit=6"></svg><iframe src="javascript:window.zarnHit=7"></iframe>',
    '![pic](javascript:window.zarnHit=8) <div onclick="window.zarnHit=9" style="position:fixed">x</div>',
    '<javascript:window.zarnHit=10>',
  ];
  const found = await page.evaluate((list) => {
    const bad = [];
    for (const text of list) {
      const box = document.createElement('div');
      const alone = window.zarnPreview.renderMarkdown(text);
      // Rendered in one batch with the others, each comes back as it does alone.
      const batched = window.zarnPreview.renderMarkdownBatch(['**前**', text, '后'])[1];
      const same = [alone, batched].map((h) => { const d = document.createElement('div'); d.innerHTML = h; return d.innerHTML; });
      if (same[0] !== same[1]) bad.push(`${text} -> batched ${batched} differs from ${alone}`);
      box.innerHTML = alone + batched;
      document.body.appendChild(box);
      for (const el of box.querySelectorAll('*')) {
        const tag = el.tagName.toLowerCase();
        if (['script', 'iframe', 'svg', 'img', 'style'].includes(tag)) bad.push(`${text} -> <${tag}>`);
        for (const a of el.attributes) {
          if (a.name.startsWith('on') || a.name === 'style') bad.push(`${text} -> ${a.name}`);
          if (/^\s*javascript:/i.test(a.value.replace(/[\s\u0000-\u001f]/g, ''))) bad.push(`${text} -> ${a.name}=${a.value}`);
        }
      }
      box.querySelectorAll('a').forEach((a) => a.click());
      box.remove();
    }
    return bad;
  }, samples);
  check(found.length === 0, `sanitiser let through: ${found.join(' | ')}`);
  check(await page.evaluate(() => window.zarnHit === undefined), 'a sample ran script');
  // The fixture's own message with such text shows it as text.
  const shown = await page.evaluate(() => {
    const m = document.querySelector('[data-message="a2"]');
    return { text: m.textContent, script: m.querySelectorAll('script,img,[onerror]').length,
      js: [...m.querySelectorAll('a')].filter((a) => /^javascript:/i.test(a.getAttribute('href') || '')).length };
  });
  check(shown.script === 0 && shown.js === 0 && shown.text.includes("<script>alert('xss')</script>"),
    `fixture message not shown as text: ${JSON.stringify(shown)}`);
  await ctx.close();
}

await browser.close();
rmSync(site, { recursive: true, force: true });
console.log(`screenshots in ${out}`);
if (failures.length) {
  console.error(failures.map((f) => `FAIL ${f}`).join('\n'));
  process.exit(1);
}
console.log('all screen checks passed');
