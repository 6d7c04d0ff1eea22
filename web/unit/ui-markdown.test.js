import { test } from 'node:test';
import assert from 'node:assert/strict';
import DOMPurify from 'dompurify';
import { isSafeUrl, markdownHtml, renderMarkdown } from '../src/workspace/ui/markdown.js';

// Model output that tries to run script in the page.
const hostile = [
  'hi <script>alert(1)</script> there',
  '<img src=x onerror="alert(1)">',
  'inline <b onmouseover="alert(1)">bold</b> tag',
  '[link](javascript:alert(1))',
  '[spaced](  java\tscript:alert(1))',
  '[upper](JAVASCRIPT:alert(1))',
  '[data](data:text/html;base64,PHNjcmlwdD4=)',
  '![pic](javascript:alert(1))',
  '![pic](https://tracker.example/p.png)',
  '<javascript:alert(1)>',
  '<a href="javascript:alert(1)">raw</a>',
  '<svg onload=alert(1)></svg>\n\n<iframe src="https://evil.example"></iframe>',
  '```html\n<script>alert(1)</script>\n```',
  '[x](https://ok.example "t\\" onclick=\\"alert(1)")',
];

// Tags the renderer itself wrote, with their attributes (values quoted
// with " and escaped inside, as the renderer writes them).
function tags(html) {
  return [...html.matchAll(/<([a-zA-Z][\w-]*)((?:\s+[^\s=>]+(?:="[^"]*")?)*)\s*\/?>/g)].map((m) => ({
    name: m[1].toLowerCase(),
    attrs: [...m[2].matchAll(/\s+([^\s=>]+)(?:="([^"]*)")?/g)].map((a) => [a[1].toLowerCase(), a[2] ?? '']),
  }));
}

test('the Markdown renderer writes no script, event attribute, image or script link of its own', () => {
  for (const text of hostile) {
    const html = markdownHtml(text);
    for (const t of tags(html)) {
      assert.ok(!['script', 'img', 'iframe', 'svg', 'style'].includes(t.name), `${text} -> <${t.name}>`);
      for (const [name, value] of t.attrs) {
        assert.ok(!name.startsWith('on') && name !== 'style', `${text} -> ${name}`);
        if (name === 'href') assert.match(value, /^(https?:|mailto:|#)/i, `${text} -> ${value}`);
      }
    }
  }
  // What was written as HTML stays readable as text.
  assert.match(markdownHtml('a <script>x</script>'), /&lt;script&gt;x&lt;\/script&gt;/);
});

test('safe links stay links and open outside the page', () => {
  const html = markdownHtml('[docs](https://example.com/a?b=1&c=2) and <https://example.org>');
  assert.match(html, /<a href="https:\/\/example\.com\/a\?b=1&amp;c=2" target="_blank" rel="noopener noreferrer">docs<\/a>/);
  assert.match(html, /<a href="https:\/\/example\.org"/);
  const cases = [
    ['https://x.example', true], ['http://x.example', true], ['mailto:a@b.example', true], ['#part', true],
    ['javascript:alert(1)', false], [' javascript:alert(1)', false], ['java\tscript:alert(1)', false],
    ['JavaScript:alert(1)', false], ['vbscript:x', false], ['data:text/html,x', false], ['/relative', false],
    ['', false], [null, false],
  ];
  for (const [href, ok] of cases) assert.equal(isSafeUrl(href), ok, String(href));
});

test('every result goes through the sanitiser, and without one the text is escaped whole', () => {
  const seen = [];
  const fake = { isSupported: true, addHook() {}, sanitize: (html, config) => { seen.push([html, config]); return 'CLEAN'; } };
  assert.equal(renderMarkdown('**bold** <script>x</script>', fake), 'CLEAN');
  assert.equal(seen.length, 1);
  assert.match(seen[0][0], /<strong>bold<\/strong>/);
  assert.ok(seen[0][1].FORBID_TAGS.includes('img'));

  // Node has no DOM: DOMPurify is there but cannot sanitise.
  assert.equal(DOMPurify.isSupported, false);
  for (const purify of [DOMPurify, null, { isSupported: true }]) {
    const out = renderMarkdown('x <img src=x onerror=alert(1)>\n**y**', purify);
    assert.equal(out, '<p>x &lt;img src=x onerror=alert(1)&gt;<br>**y**</p>');
  }
});
