// Files dragged onto the real window: the shell takes the drop, the page gets the paths, the web view
// never opens the file.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startHost, waitFor } from './lib/host.mjs';
import { generateFixtures, OUT_DIR } from '../fixtures/generate.mjs';

describe('file drop on the window', () => {
  let host;
  before(async () => {
    await generateFixtures();
    host = await startHost();
    await waitFor(() => host.page.evaluate(() => !!window.tqWorkspace), 20000, 'the workspace');
  });
  after(async () => { await host.kill(); host.cleanup(); });

  const overlayHidden = () => host.page.evaluate(() => document.getElementById('global-drop-overlay').classList.contains('hidden'));

  test('a drag over the window shows the overlay and leaving hides it', async () => {
    const file = join(OUT_DIR, 'invoice-normal.pdf');
    await host.page.evaluate((p) => window.TestHost.DragFiles([p], 'enter'), file);
    await waitFor(async () => !(await overlayHidden()), 5000, 'the overlay to show');
    await host.page.evaluate(() => window.TestHost.DragFiles([], 'leave'));
    await waitFor(overlayHidden, 5000, 'the overlay to hide');
    assert.equal(await host.page.evaluate(() => window.tqWorkspace.state.files.length), 0);
  });

  test('a drop imports the dropped files and the view stays on the workspace', async () => {
    const files = [join(OUT_DIR, 'invoice-normal.pdf'), join(OUT_DIR, 'invoice.jpg')];
    // A drop the web view took as its own would navigate to the file: every navigation is noted.
    const navigations = [];
    const noteNavigation = (frame) => navigations.push(frame.url());
    host.page.on('framenavigated', noteNavigation);
    await host.page.evaluate((list) => window.TestHost.DragFiles(list, 'drop'), files);
    await waitFor(() => host.page.evaluate(() => {
      const { state } = window.tqWorkspace;
      return state.files.length === 2 && state.files.every((f) => f.recognitionStatus === 'ready' || f.recognitionStatus === 'unrecognized');
    }), 60000, 'the dropped files to be imported');
    host.page.off('framenavigated', noteNavigation);
    assert.deepEqual(navigations, []);
    const r = await host.page.evaluate(() => ({
      href: location.href,
      names: window.tqWorkspace.state.files.map((f) => f.name).sort(),
    }));
    assert.equal(r.href, 'app://local/index.html');
    assert.deepEqual(r.names, ['invoice-normal.pdf', 'invoice.jpg']);
    assert.equal(await overlayHidden(), true);
  });
});
