// The screens over the fixture store, for looking at them and for the
// screenshot check: ?screen=workspace|remote|question|list|targets|signin,
// and &error=, &notice=, &slow=1, &legacy=1 for the lines above the content;
// &late=1 opens the thread only after the page was first drawn, as a read does.
import DOMPurify from 'dompurify';
import { createFixtureStore, fillFixture, fixtureActions } from './fixture.js';
import { markReady, mountWorkspace } from '../src/workspace/ui/mount.jsx';
import { renderMarkdown, renderMarkdownBatch } from '../src/workspace/ui/markdown.js';

const params = new URLSearchParams(location.search);
const store = createFixtureStore();
fillFixture(store, params.get('screen') || 'workspace');
if (params.get('error')) store.error.value = params.get('error');
if (params.get('notice')) store.notice.value = params.get('notice');
if (params.get('slow')) store.progress.value = { bytes: 48_213, slow: true };
if (params.get('legacy')) store.status.value = { ...store.status.value, legacyBackground: true };
const actions = fixtureActions(store);

window.zarnPreview = {
  store, actions, renderMarkdown: (text) => renderMarkdown(text, DOMPurify),
  renderMarkdownBatch: (texts) => renderMarkdownBatch(texts, DOMPurify),
};
const late = params.get('late') ? store.thread.value : null;
if (late) store.thread.value = null;
mountWorkspace(window, document.getElementById('app'), { store, actions });
markReady(window, store, new Promise((resolve) => setTimeout(() => {
  if (late) store.thread.value = late;
  resolve();
}, 30)));
