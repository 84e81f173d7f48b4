// The merged preview in the real web view: sheets laid out from imported fixtures in each layout,
// every page and divider on screen where the sheet geometry puts it, page images made at screen size
// for the sheets scrolled near and kept across layout changes, zoom and grab-to-scroll.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startHost, waitFor } from './lib/host.mjs';
import { generateFixtures, OUT_DIR } from '../fixtures/generate.mjs';

const fixture = (file) => join(OUT_DIR, file);

const sheets = (page) => page.evaluate(() => window.tqWorkspace.state.previewPages.map((s) => ({
  orientation: s.orientation, pages: s.slots.map((slot) => slot.page.key),
})));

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

const HOST_IMAGE = /^\/page-images\/[0-9a-f]{32}\/\d+\/\d+$/;

// Every page image of the preview: its source, whether it has loaded, its size, its page.
const shown = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#page-list img')).map((img) => ({
  src: img.getAttribute('src'), loaded: img.complete && img.naturalWidth > 0, size: [img.naturalWidth, img.naturalHeight], page: img.dataset.page,
})));

describe('merged preview', () => {
  let host;
  let manifest;
  before(async () => {
    manifest = await generateFixtures();
    host = await startHost();
    const { page } = host;
    await waitFor(() => page.evaluate(() => !!window.tqWorkspace), 20000, 'the workspace start-up');
    // three one-page invoices and a three-page PDF: six pages
    await page.evaluate((paths) => window.tqWorkspace.services.files.handleDroppedPaths(paths),
      [fixture('folder'), fixture('invoice-three-pages.pdf')]);
    await waitForSheets(page, 3, 'portrait');
  });
  after(async () => { await host.kill(); host.cleanup(); });

  // On screen, every page image and divider of every sheet, against the geometry scaled to the paper.
  async function placementErrors(page) {
    return page.evaluate(() => {
      const errors = [];
      const papers = document.querySelectorAll('#page-list .a4-paper');
      window.tqWorkspace.state.previewPages.forEach((sheet, n) => {
        // the paper's inside, within its border
        const paper = papers[n].querySelector('.paper-stage').getBoundingClientRect();
        const fx = paper.width / sheet.width;
        const fy = paper.height / sheet.height;
        const want = [
          ...sheet.slots.map((slot) => [slot.x, slot.y, slot.w, slot.h]),
          ...sheet.dividers.map(([x1, y1, x2, y2]) => (y1 === y2
            ? [x1, y1 - sheet.dividerWidth / 2, x2 - x1, sheet.dividerWidth]
            : [x1 - sheet.dividerWidth / 2, y1, sheet.dividerWidth, y2 - y1])),
        ];
        const shown = Array.from(papers[n].querySelectorAll('.sheet-page, .sheet-divider'), (el) => el.getBoundingClientRect());
        if (shown.length !== want.length) errors.push(`sheet ${n + 1}: ${shown.length} elements for ${want.length}`);
        want.forEach(([x, y, w, h], i) => {
          const r = shown[i];
          if (!r) return;
          const off = Math.max(Math.abs(r.left - paper.left - x * fx), Math.abs(r.top - paper.top - y * fy),
            Math.abs(r.width - w * fx), Math.abs(r.height - h * fy));
          if (off > 0.5) errors.push(`sheet ${n + 1} element ${i + 1}: ${off.toFixed(2)} px off`);
        });
      });
      return errors;
    });
  }

  test('"dual": each page and the divider lie on the paper where the geometry puts them', async () => {
    const { page } = host;
    assert.deepEqual(await placementErrors(page), []);
    const view = await page.evaluate(() => ({
      count: document.getElementById('page-count').textContent,
      labels: Array.from(document.querySelectorAll('#page-list .page-label')).map((l) => l.textContent),
      papers: Array.from(document.querySelectorAll('#page-list .a4-paper')).map((p) => [p.className, p.dataset.orientation]),
      names: Array.from(document.querySelectorAll('#page-list .paper-stage')).map((i) => i.getAttribute('aria-label')),
      pages: Array.from(document.querySelectorAll('#page-list .a4-paper')).map((p) => p.querySelectorAll('.sheet-page').length),
      divider: getComputedStyle(document.querySelector('#page-list .sheet-divider')).backgroundColor,
    }));
    assert.deepEqual(view, {
      count: '共 3 页',
      labels: ['第 1 页', '第 2 页', '第 3 页'],
      papers: Array(3).fill(['a4-paper', 'portrait']),
      names: ['预览页-1', '预览页-2', '预览页-3'],
      pages: [2, 2, 2],
      divider: 'rgb(208, 213, 221)',
    });
  });

  test('changing the layout replaces every sheet; the page images already made are shown again', async () => {
    const { page } = host;
    const keys = await page.evaluate(() => window.tqWorkspace.state.files.flatMap((f) => f.pages.map((p) => p.key)));
    await page.evaluate(() => { document.querySelector('.preview-box').scrollTop = 0; });
    await waitFor(async () => (await shown(page)).slice(0, 2).every((image) => image.loaded), 20000, 'the first sheet\'s images');
    const made = (await shown(page)).slice(0, 2).map((image) => image.src);
    // drawn by the host from the file it holds, at the address of the page and the size
    assert.ok(made.every((src) => HOST_IMAGE.test(src)), made.join(' '));

    await chooseLayout(page, 'quad');
    await waitForSheets(page, 2, 'landscape');
    assert.deepEqual((await sheets(page)).map((s) => s.pages), [keys.slice(0, 4), keys.slice(4)]);
    assert.deepEqual(await placementErrors(page), []);
    const paper = await page.evaluate(() => {
      const box = document.querySelector('#page-list .a4-paper').getBoundingClientRect();
      return { className: document.querySelector('#page-list .a4-paper').className, ratio: box.width / box.height };
    });
    assert.equal(paper.className, 'a4-paper landscape');
    assert.ok(Math.abs(paper.ratio - 1123 / 794) < 0.01);

    await chooseLayout(page, 'single');
    await waitForSheets(page, 6, 'portrait');
    assert.deepEqual((await sheets(page)).map((s) => s.pages), keys.map((key) => [key]));
    assert.deepEqual(await placementErrors(page), []);

    await chooseLayout(page, 'dual');
    await waitForSheets(page, 3, 'portrait');
    await waitFor(async () => (await shown(page)).slice(0, 2).every((image) => image.loaded), 20000, 'the first sheet again');
    assert.deepEqual((await shown(page)).slice(0, 2).map((image) => image.src), made);
    assert.equal(await page.evaluate(() => document.querySelector('.custom-select-trigger--layout').textContent), 'A4纸２张发票');
  });

  test('a sheet gets its images only once it is scrolled near, drawn at the paper\'s size, zoomed in for the largest zoom', async () => {
    const { page } = host;
    await chooseLayout(page, 'single');
    await waitForSheets(page, 6, 'portrait');
    const keys = (await sheets(page)).map((s) => s.pages[0]);
    await page.evaluate(() => { document.querySelector('.preview-box').scrollTop = 0; });
    await waitFor(async () => (await shown(page))[0].loaded, 20000, 'the first sheet');
    let now = await shown(page);
    assert.equal(now[5].src, null, 'the last sheet, far below, has no image yet');
    assert.equal(now[5].page, keys[5]);
    // The longest edge: the portrait paper's at the window's pixel ratio (at least 512 pixels);
    // zoomed in, the paper's at 250 %.
    const edge = (zoom) => page.evaluate((z) => {
      const paper = document.querySelector('#page-list .a4-paper');
      return Math.max(512, Math.ceil(paper.offsetHeight * z * window.devicePixelRatio));
    }, zoom);
    const paperEdge = await edge(1);
    assert.ok(Math.abs(Math.max(...now[0].size) - paperEdge) <= 1, `${now[0].size} for ${paperEdge}`);
    // The invoice keeps its proportions.
    const [width, height] = manifest.pageSizePt;
    assert.ok(Math.abs(now[0].size[0] / now[0].size[1] - width / height) < 0.01, `${now[0].size}`);

    await page.evaluate(() => { const box = document.querySelector('.preview-box'); box.scrollTop = box.scrollHeight; });
    await waitFor(async () => (await shown(page))[5].loaded, 20000, 'the last sheet');
    now = await shown(page);
    assert.match(now[5].src, HOST_IMAGE);

    // zoomed in, the sheets in view are drawn again for the largest zoom
    await page.click('#zoom-in');
    const zoomedEdge = await edge(2.5);
    await waitFor(async () => {
      const last = (await shown(page))[5];
      return last.loaded && Math.abs(Math.max(...last.size) - zoomedEdge) <= 1;
    }, 20000, `the last sheet at ${zoomedEdge} pixels`);
    await page.click('#fit-toggle');

    await chooseLayout(page, 'dual');
    await waitForSheets(page, 3, 'portrait');
    await page.evaluate(() => { document.querySelector('.preview-box').scrollTop = 0; });
  });

  test('zoom steps from 50 % to 250 %, "适应" returns to 100 %', async () => {
    const { page } = host;
    const zoom = () => page.evaluate(() => ({
      text: document.getElementById('zoom-text').textContent,
      transform: document.querySelector('#page-list .paper-stage').style.transform,
    }));
    for (let i = 0; i < 15; i += 1) await page.click('#zoom-in');
    assert.deepEqual(await zoom(), { text: '250%', transform: 'scale(2.5)' });
    await page.click('#zoom-in');
    assert.equal((await zoom()).text, '250%');
    for (let i = 0; i < 25; i += 1) await page.click('#zoom-out');
    assert.deepEqual(await zoom(), { text: '50%', transform: 'scale(0.5)' });
    await page.click('#fit-toggle');
    assert.deepEqual(await zoom(), { text: '100%', transform: 'scale(1)' });
    // zooming never lays the sheets out again
    assert.equal((await sheets(page)).length, 3);
  });

  test('grab to scroll: the content follows the pointer', async () => {
    const { page } = host;
    const box = await page.evaluate(() => {
      const el = document.querySelector('.preview-box');
      el.scrollTop = 0;
      const r = el.getBoundingClientRect();
      // pressed beside the invoices (on a sheet's label): a press on an invoice picks or moves it
      const label = el.querySelector('.page-label').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: label.top + label.height / 2, max: el.scrollHeight - el.clientHeight };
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
