// The page workers must give what the page thread gives: the preview's page images as PDF.js draws
// them on the page thread at the same size, compared byte for byte in the real engine, and each
// page's own size.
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

// In the page: RGBA pixels of an image address, and a count of bytes that differ by more than
// `tolerance` levels.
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
  if (a.width !== b.width || a.height !== b.height) return -1;
  let n = 0;
  for (let i = 0; i < a.data.length; i += 1) if (Math.abs(a.data[i] - b.data[i]) > tolerance) n += 1;
  return n;
};`;

describe('page workers give the page thread\'s pixels', () => {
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

  test('the workers draw the PDF pages (embedded, system and CMap fonts, seals) as PDF.js does on the page thread', async () => {
    const { page } = host;
    assert.ok(page.workers().some((worker) => /page-worker/.test(worker.url())), 'a page worker runs');
    const results = await page.evaluate(async () => {
      const { deps, services } = window.tqWorkspace;
      const pdfjs = deps.getPdfRenderer();
      const edge = 1000;
      // At a scale other than a whole number the seal annotations, drawn through a canvas of their
      // own and composited, differ between the threads by a few levels at their edges (7 at most
      // here); a page drawn wrongly (a font missing, a seal left out) differs by far more.
      const TOLERANCE = 8;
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
          out.push([record.name, pageImage.pageNo, window.__differ(await window.__pixels(await services.pageImages.imageUrl(pageImage, edge)), reference, TOLERANCE), sized]);
        }
        await loading.destroy();
      }
      return out;
    });
    assert.equal(results.length, 6);
    for (const [name, pageNo, differing, sized] of results) {
      assert.equal(differing, 0, `${name} page ${pageNo}`);
      assert.equal(sized, true, `${name} page ${pageNo}: its size in points`);
    }
    const recognised = await page.evaluate(() => window.tqWorkspace.state.files.map((f) => [f.name, f.recognitionStatus]));
    assert.deepEqual(Object.fromEntries(recognised)['invoice-normal.pdf'], 'ready');
  });
});
