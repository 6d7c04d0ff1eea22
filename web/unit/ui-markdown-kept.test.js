import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keptMarkdown, prepareMarkdown, renderMarkdownBatch } from '../src/workspace/ui/markdown.js';

// A sanitiser that counts its passes; in DOM mode it hands back the
// wrappers it was given (or, when told to, loses one).
function countingPurify({ loseOne = false } = {}) {
  const p = {
    isSupported: true, passes: 0, addHook() {},
    sanitize(html, config) {
      p.passes++;
      if (!config.RETURN_DOM) return `clean:${html}`;
      const parts = html.replace(/^<div>|<\/div>$/g, '').split('</div><div>');
      if (loseOne) parts.pop();
      return { childNodes: parts.map((inner) => ({ nodeName: 'DIV', innerHTML: `clean:${inner}` })) };
    },
  };
  return p;
}

test('rendered Markdown is kept per message and made again only when its text changes', () => {
  const purify = countingPurify();
  const a = keptMarkdown('md:t1/a', '**一**', purify);
  assert.equal(purify.passes, 1);
  assert.equal(keptMarkdown('md:t1/a', '**一**', purify), a);
  assert.equal(purify.passes, 1);
  // The same id in another turn is another message.
  keptMarkdown('md:t2/a', '**一**', purify);
  assert.equal(purify.passes, 2);
  const changed = keptMarkdown('md:t1/a', '**二**', purify);
  assert.equal(purify.passes, 3);
  assert.match(changed, /<strong>二<\/strong>/);
});

test('messages not yet kept are rendered in one pass of the sanitiser, each as it would be alone', () => {
  const cases = [
    { name: 'wrappers come back one for one', loseOne: false, passes: 1 },
    { name: 'a wrapper lost: each rendered alone', loseOne: true, passes: 1 + 3 },
  ];
  for (const c of cases) {
    const purify = countingPurify({ loseOne: c.loseOne });
    const keys = ['x', 'y', 'z'].map((k) => `md:${c.name}/${k}`);
    prepareMarkdown(keys.map((key, i) => ({ key, text: `第 ${i} 条 \`code\`` })), purify);
    assert.equal(purify.passes, c.passes, c.name);
    keys.forEach((key, i) => {
      const html = keptMarkdown(key, `第 ${i} 条 \`code\``, purify);
      assert.match(html, new RegExp(`^clean:<p>第 ${i} 条 <code>code</code></p>`), c.name);
    });
    assert.equal(purify.passes, c.passes, `${c.name}: kept after the batch`);
    // Kept messages are not rendered again.
    prepareMarkdown(keys.map((key, i) => ({ key, text: `第 ${i} 条 \`code\`` })), purify);
    assert.equal(purify.passes, c.passes, `${c.name}: second batch`);
  }
  // Without a working sanitiser the texts are escaped whole, one by one.
  assert.deepEqual(renderMarkdownBatch(['<b>a</b>', 'b'], null), ['<p>&lt;b&gt;a&lt;/b&gt;</p>', '<p>b</p>']);
});
