// The merged preview in the real web view: sheets composed from imported fixtures in each layout,
// old sheet images released, the divider drawn by the engine's canvas, zoom and grab-to-scroll.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startHost, waitFor } from './lib/host.mjs';
import { generateFixtures, OUT_DIR } from '../fixtures/generate.mjs';

const fixture = (file) => join(OUT_DIR, file);

const sheets = (page) => page.evaluate(() => window.tqWorkspace.state.previewPages.map((s) => ({ ...s })));

async function waitForSheets(page, count, orientation) {
  await waitFor(() => page.evaluate((n, o) => {
    const list = window.tqWorkspace.state.previewPages;
    return list.length === n && list.every((s) => s.orientation === o)
      && document.querySelectorAll('#page-list .page-item').length === n;
  }, count, orientation), 120000, `${count} ${orientation} sheets`);
}

async function chooseLayout(page, value) {
  await page.click('.custom-select-trigger--layout');
  await page.click(`.custom-select-options--layout .custom-select-option[data-value="${value}"]`);
}

// Whether an object URL still answers.
const alive = (page, src) => page.evaluate((url) => fetch(url).then(() => true, () => false), src);

describe('merged preview', () => {
  let host;
  before(async () => {
    await generateFixtures();
    host = await startHost();
    const { page } = host;
    await waitFor(() => page.evaluate(() => !!window.tqWorkspace), 20000, 'the workspace start-up');
    // three one-page invoices and a three-page PDF: six pages
    await page.evaluate((paths) => window.tqWorkspace.services.files.handleDroppedPaths(paths),
      [fixture('folder'), fixture('invoice-three-pages.pdf')]);
    await waitForSheets(page, 3, 'portrait');
  });
  after(async () => { await host.kill(); host.cleanup(); });

  test('"dual": the engine draws pages and the divider at the exact pixels', async () => {
    const { page } = host;
    const probe = await page.evaluate(async () => {
      const image = new Image();
      image.src = window.tqWorkspace.state.previewPages[0].src;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const at = (x, y) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3));
      return {
        size: [image.naturalWidth, image.naturalHeight],
        divider: [2478, 2481, 2483].map((y) => at(1754, y)),
        aroundDivider: [2476, 2486].map((y) => at(1754, y)),
        dividerEnds: [at(66, 2481), at(3442, 2481)],
        margin: at(30, 30),
      };
    });
    assert.deepEqual(probe.size, [3508, 4961]);
    for (const pixel of probe.divider) assert.deepEqual(pixel, [0xd0, 0xd5, 0xdd]);
    for (const pixel of [...probe.aroundDivider, ...probe.dividerEnds, probe.margin]) assert.deepEqual(pixel, [255, 255, 255]);
    const view = await page.evaluate(() => ({
      count: document.getElementById('page-count').textContent,
      labels: Array.from(document.querySelectorAll('#page-list .page-label')).map((l) => l.textContent),
      papers: Array.from(document.querySelectorAll('#page-list .a4-paper')).map((p) => [p.className, p.dataset.orientation]),
      alts: Array.from(document.querySelectorAll('#page-list img')).map((i) => i.alt),
    }));
    assert.deepEqual(view, {
      count: '共 3 页',
      labels: ['第 1 页', '第 2 页', '第 3 页'],
      papers: Array(3).fill(['a4-paper', 'portrait']),
      alts: ['预览页-1', '预览页-2', '预览页-3'],
    });
  });

  test('changing the layout replaces every sheet and releases the old composed images only', async () => {
    const { page } = host;
    const dual = await sheets(page);
    await chooseLayout(page, 'quad');
    await waitForSheets(page, 2, 'landscape');
    const quad = await sheets(page);
    assert.ok(quad.every((s) => s.ownsSrc === true));
    for (const sheet of dual) assert.equal(await alive(page, sheet.src), false);
    const paper = await page.evaluate(() => {
      const box = document.querySelector('#page-list .a4-paper').getBoundingClientRect();
      return { className: document.querySelector('#page-list .a4-paper').className, ratio: box.width / box.height };
    });
    assert.equal(paper.className, 'a4-paper landscape');
    assert.ok(Math.abs(paper.ratio - 1123 / 794) < 0.01);

    await chooseLayout(page, 'single');
    await waitForSheets(page, 6, 'portrait');
    const single = await sheets(page);
    const pageSources = await page.evaluate(() => window.tqWorkspace.state.files.flatMap((f) => f.pages.map((p) => p.src)));
    assert.deepEqual(single.map((s) => s.src), pageSources);
    assert.ok(single.every((s) => s.ownsSrc === false));
    for (const sheet of quad) assert.equal(await alive(page, sheet.src), false);

    // leaving "single" must not release the invoice pages it borrowed
    await chooseLayout(page, 'dual');
    await waitForSheets(page, 3, 'portrait');
    for (const src of pageSources) assert.equal(await alive(page, src), true);
    assert.equal(await page.evaluate(() => document.querySelector('.custom-select-trigger--layout').textContent), 'A4纸２张发票');
  });

  test('a sheet gets its image only once it is scrolled near', async () => {
    const { page } = host;
    await chooseLayout(page, 'single');
    await waitForSheets(page, 6, 'portrait');
    const shown = () => page.evaluate(() => Array.from(document.querySelectorAll('#page-list img')).map((img) => ({
      src: img.getAttribute('src'), loaded: img.naturalWidth > 0,
    })));
    const srcs = (await sheets(page)).map((s) => s.src);
    await page.evaluate(() => { document.querySelector('.preview-box').scrollTop = 0; });
    await waitFor(async () => (await shown())[0].loaded, 10000, 'the first sheet');
    let now = await shown();
    assert.equal(now[0].src, srcs[0]);
    assert.equal(now[5].src, null, 'the last sheet, far below, has no source yet');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#page-list img')[5].dataset.src), srcs[5]);

    await page.evaluate(() => { const box = document.querySelector('.preview-box'); box.scrollTop = box.scrollHeight; });
    await waitFor(async () => (await shown())[5].loaded, 10000, 'the last sheet');
    now = await shown();
    assert.equal(now[5].src, srcs[5]);

    await chooseLayout(page, 'dual');
    await waitForSheets(page, 3, 'portrait');
    await page.evaluate(() => { document.querySelector('.preview-box').scrollTop = 0; });
  });

  test('zoom steps from 50 % to 250 %, "适应" returns to 100 %', async () => {
    const { page } = host;
    const zoom = () => page.evaluate(() => ({
      text: document.getElementById('zoom-text').textContent,
      transform: document.querySelector('#page-list img').style.transform,
    }));
    for (let i = 0; i < 15; i += 1) await page.click('#zoom-in');
    assert.deepEqual(await zoom(), { text: '250%', transform: 'scale(2.5)' });
    await page.click('#zoom-in');
    assert.equal((await zoom()).text, '250%');
    for (let i = 0; i < 25; i += 1) await page.click('#zoom-out');
    assert.deepEqual(await zoom(), { text: '50%', transform: 'scale(0.5)' });
    await page.click('#fit-toggle');
    assert.deepEqual(await zoom(), { text: '100%', transform: 'scale(1)' });
    // zooming never recomposes
    assert.equal((await sheets(page)).length, 3);
  });

  test('grab to scroll: the content follows the pointer', async () => {
    const { page } = host;
    const box = await page.evaluate(() => {
      const el = document.querySelector('.preview-box');
      el.scrollTop = 0;
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2, max: el.scrollHeight - el.clientHeight };
    });
    assert.ok(box.max > 200, 'the preview list scrolls');
    await page.mouse.move(box.x, box.y);
    await page.mouse.down();
    assert.equal(await page.evaluate(() => document.querySelector('.preview-box').classList.contains('grabbing')), true);
    await page.mouse.move(box.x, box.y - 150, { steps: 5 });
    const during = await page.evaluate(() => document.querySelector('.preview-box').scrollTop);
    await page.mouse.up();
    const after_ = await page.evaluate(() => ({
      top: document.querySelector('.preview-box').scrollTop,
      grabbing: document.querySelector('.preview-box').classList.contains('grabbing'),
    }));
    assert.ok(Math.abs(during - 150) <= 1, `scrolled ${during}`);
    assert.deepEqual(after_, { top: during, grabbing: false });
  });
});
