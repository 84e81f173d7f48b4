// The preview's page images, drawn by the host from the files it holds, must show what PDF.js draws
// on the page thread at the same size: the two renderers smooth edges differently, so the pages are
// compared by the mean of each 8 × 8 block, where text left out or a seal missing stands out; and
// each page's own size.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startHost, waitFor } from './lib/host.mjs';
import { generateFixtures, OUT_DIR } from '../fixtures/generate.mjs';

const fixture = (file) => join(OUT_DIR, file);

async function waitForSheets(page, count, orientation) {
  await waitFor(() => page.evaluate((n, o) => {
    const { state } = window.tqWorkspace;
    return !state.isUploading && state.previewPages.length === n && state.previewPages.every((s) => s.orientation === o);
  }, count, orientation), 180000, `${count} ${orientation} sheets`);
}

// In the page: RGBA pixels of an image address, and a count of 8 × 8 blocks whose mean grey differs
// by more than `tolerance` levels.
const PAGE_HELPERS = `
window.__pixels = async (src) => {
  const image = new Image();
  image.src = src;
  await image.decode();
  const canvas = document.createElement('canvas');
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const context = canvas.getContext('2d');
  context.drawImage(image, 0, 0);
  return context.getImageData(0, 0, canvas.width, canvas.height);
};
window.__differ = (a, b, tolerance) => {
  if (Math.abs(a.width - b.width) > 1 || Math.abs(a.height - b.height) > 1) return { blocks: -1, size: [a.width, a.height, b.width, b.height] };
  const width = Math.min(a.width, b.width);
  const height = Math.min(a.height, b.height);
  // over white, as the page shows a transparent canvas
  const grey = (image, x, y) => {
    const i = (y * image.width + x) * 4;
    const alpha = image.data[i + 3] / 255;
    return (image.data[i] + image.data[i + 1] + image.data[i + 2]) / 3 * alpha + 255 * (1 - alpha);
  };
  let blocks = 0;
  let all = 0;
  for (let by = 0; by + 8 <= height; by += 8) {
    for (let bx = 0; bx + 8 <= width; bx += 8) {
      let sum = 0;
      for (let y = by; y < by + 8; y += 1) for (let x = bx; x < bx + 8; x += 1) sum += grey(a, x, y) - grey(b, x, y);
      all += 1;
      if (Math.abs(sum / 64) > tolerance) blocks += 1;
    }
  }
  return { blocks, all };
};`;

describe('the host\'s page images show what the page thread draws', () => {
  let host;

  before(async () => {
    await generateFixtures();
    host = await startHost();
    const { page } = host;
    await waitFor(() => page.evaluate(() => !!window.tqWorkspace), 20000, 'the workspace start-up');
    await page.evaluate(PAGE_HELPERS);
    // seven pages: four "dual" sheets
    await page.evaluate((paths) => window.tqWorkspace.services.files.handleDroppedPaths(paths), [
      fixture('invoice-normal.pdf'), fixture('invoice-system-font.pdf'), fixture('invoice-seal.pdf'),
      fixture('invoice-three-pages.pdf'), fixture('invoice-transparent.png'),
    ]);
    await waitForSheets(page, 4, 'portrait');
  });
  after(async () => {
    await host?.kill();
    host?.cleanup();
  });

  test('the host draws the PDF pages (embedded, system and CMap fonts, seals) as PDF.js does on the page thread', async () => {
    const { page } = host;
    const results = await page.evaluate(async () => {
      const { deps } = window.tqWorkspace;
      const pdfjs = deps.getPdfRenderer();
      const edge = 1000;
      const TOLERANCE = 24;
      const out = [];
      for (const record of window.tqWorkspace.state.files.filter((f) => f.ext === 'pdf')) {
        const data = new Uint8Array(await record.file.arrayBuffer());
        const loading = pdfjs.getDocument({
          data, cMapUrl: '/pdfjs/cmaps/', cMapPacked: true, standardFontDataUrl: '/pdfjs/standard_fonts/',
          useSystemFonts: true, disableFontFace: false, isEvalSupported: false,
        });
        const doc = await loading.promise;
        for (const pageImage of record.pages) {
          const pdfPage = await doc.getPage(pageImage.pageNo);
          const unit = pdfPage.getViewport({ scale: 1 });
          const viewport = pdfPage.getViewport({ scale: edge / Math.max(unit.width, unit.height) });
          const canvas = document.createElement('canvas');
          canvas.width = Math.floor(viewport.width);
          canvas.height = Math.floor(viewport.height);
          const context = canvas.getContext('2d');
          await pdfPage.render({ canvasContext: context, viewport, annotationMode: pdfjs.AnnotationMode.ENABLE }).promise;
          const reference = context.getImageData(0, 0, canvas.width, canvas.height);
          const sized = pageImage.pageWidth === unit.width && pageImage.pageHeight === unit.height;
          const url = `/page-images/${record.file.hostFileId}/${pageImage.pageNo}/${edge}`;
          out.push([record.name, pageImage.pageNo, window.__differ(await window.__pixels(url), reference, TOLERANCE), sized]);
        }
        await loading.destroy();
      }
      return out;
    });
    assert.equal(results.length, 6);
    for (const [name, pageNo, differing, sized] of results) {
      // Where a page leaves its font out, each renderer takes a system font of its own choosing
      // (here the same family in another weight): those pages differ by more, still far less
      // than a seal left out (about 1 % of the blocks).
      const limit = name === 'invoice-system-font.pdf' ? 0.008 : 0.003;
      assert.ok(differing.blocks >= 0 && differing.blocks <= limit * differing.all, `${name} page ${pageNo}: ${JSON.stringify(differing)}`);
      assert.equal(sized, true, `${name} page ${pageNo}: its size in points`);
    }
    const recognised = await page.evaluate(() => window.tqWorkspace.state.files.map((f) => [f.name, f.recognitionStatus]));
    assert.deepEqual(Object.fromEntries(recognised)['invoice-normal.pdf'], 'ready');
  });
});
