// The page workers (PDF rendering, QR reading, sheet composition, merged-PDF images) must give
// exactly what the page thread gives: page images as PDF.js draws them on the page thread, sheets
// as the page thread composes them (image elements drawn at "high" on a page canvas), and merged
// PDF images with the sheets' own pixels. Compared byte for byte in the real engine.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createCanvas, Image } from '@napi-rs/canvas';
import { BUILD, freePort, startHost, tempDir, waitFor } from './lib/host.mjs';
import { generateFixtures, OUT_DIR } from '../fixtures/generate.mjs';

const fixture = (file) => join(OUT_DIR, file);

async function startService() {
  const port = await freePort();
  const proc = spawn(join(BUILD, 'tq-devservice'), ['--port', String(port), '--data-dir', tempDir('tq-e2e-svc-'), '--auto-confirm-after', '1'], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${url}/healthz`)).ok, 15000, 'the reference service');
  return { url, stop: () => proc.kill('SIGTERM') };
}

// A portrait page image (narrower than tall): "quad" turns it, which the page composes itself.
function portraitPng(file) {
  const canvas = createCanvas(700, 990);
  const context = canvas.getContext('2d');
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, 700, 990);
  context.fillStyle = '#c81e1e';
  context.fillRect(0, 0, 700, 60);
  context.fillStyle = '#1e3cc8';
  for (let y = 120; y < 950; y += 40) context.fillRect(40, y, 300 + (y % 300), 14);
  writeFileSync(file, canvas.toBuffer('image/png'));
}

async function waitForSheets(page, count, orientation) {
  await waitFor(() => page.evaluate((n, o) => {
    const { state } = window.tqWorkspace;
    return !state.isUploading && state.previewPages.length === n && state.previewPages.every((s) => s.orientation === o);
  }, count, orientation), 180000, `${count} ${orientation} sheets`);
}

// In the page: RGBA pixels of an image address, and a count of differing bytes.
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
window.__differ = (a, b) => {
  if (a.width !== b.width || a.height !== b.height) return -1;
  let n = 0;
  for (let i = 0; i < a.data.length; i += 1) if (a.data[i] !== b.data[i]) n += 1;
  return n;
};`;

describe('page workers give the page thread\'s pixels', () => {
  let host;
  let service;
  let work;
  const merged = () => join(work, 'merged.pdf');

  before(async () => {
    await generateFixtures();
    work = tempDir('tq-e2e-workers-');
    portraitPng(join(work, 'portrait.png'));
    service = await startService();
    host = await startHost({ scenario: { serviceUrl: service.url, saveDialog: [merged()] } });
    const { page } = host;
    await waitFor(() => page.evaluate(() => !!window.tqWorkspace), 20000, 'the workspace start-up');
    await page.evaluate(PAGE_HELPERS);
    // eight pages: four "dual" sheets, two "quad" sheets
    await page.evaluate((paths) => window.tqWorkspace.services.files.handleDroppedPaths(paths), [
      fixture('invoice-normal.pdf'), fixture('invoice-system-font.pdf'), fixture('invoice-seal.pdf'),
      fixture('invoice-three-pages.pdf'), fixture('invoice-transparent.png'), join(work, 'portrait.png'),
    ]);
    await waitForSheets(page, 4, 'portrait');
  });
  after(async () => {
    await host?.kill();
    host?.cleanup();
    service?.stop();
  });

  test('the workers render the PDF pages (embedded, system and CMap fonts, seals) as PDF.js does on the page thread', async () => {
    const { page } = host;
    assert.ok(page.workers().some((worker) => /page-worker/.test(worker.url())), 'a page worker runs');
    const results = await page.evaluate(async () => {
      const pdfjs = window.tqWorkspace.deps.getPdfRenderer();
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
          const viewport = pdfPage.getViewport({ scale: 3 });
          const canvas = document.createElement('canvas');
          canvas.width = Math.floor(viewport.width);
          canvas.height = Math.floor(viewport.height);
          const context = canvas.getContext('2d');
          await pdfPage.render({ canvasContext: context, viewport, annotationMode: pdfjs.AnnotationMode.ENABLE }).promise;
          const reference = context.getImageData(0, 0, canvas.width, canvas.height);
          out.push([record.name, pageImage.pageNo, window.__differ(await window.__pixels(pageImage.src), reference)]);
        }
        await loading.destroy();
      }
      return out;
    });
    assert.equal(results.length, 6);
    for (const [name, pageNo, differing] of results) assert.equal(differing, 0, `${name} page ${pageNo}`);
    const recognised = await page.evaluate(() => window.tqWorkspace.state.files.map((f) => [f.name, f.recognitionStatus]));
    assert.deepEqual(Object.fromEntries(recognised)['invoice-normal.pdf'], 'ready');
  });

  for (const layout of ['dual', 'quad']) {
    test(`"${layout}" sheets equal the page thread's composition, byte for byte`, async () => {
      const { page } = host;
      if (layout === 'quad') {
        await page.evaluate(() => {
          window.tqWorkspace.state.layoutMode = 'quad';
          window.tqWorkspace.services.preview.scheduleRebuild();
        });
        await waitForSheets(page, 2, 'landscape');
      }
      const differing = await page.evaluate(async (mode) => {
        const { state } = window.tqWorkspace;
        const pages = state.files.filter((f) => f.previewStatus === 'ready').flatMap((f) => f.pages);
        // The composition as written for the page thread: white, each page fitted ("quad" turns
        // portrait pages a quarter clockwise), smoothing "high", dividers over the pages.
        const dual = { width: 3508, height: 4961, per: 2, slots: [[68, 68, 3372, 2320], [68, 2574, 3372, 2320]], lines: [[68, 2481, 3440, 2481]] };
        const quad = {
          width: 4961, height: 3508, per: 4,
          slots: [[68, 68, 2379, 1652], [2515, 68, 2379, 1652], [68, 1788, 2379, 1652], [2515, 1788, 2379, 1652]],
          lines: [[2481, 68, 2481, 3440], [68, 1754, 4893, 1754]],
        };
        const g = mode === 'quad' ? quad : dual;
        const out = [];
        for (let s = 0; s < state.previewPages.length; s += 1) {
          const canvas = document.createElement('canvas');
          canvas.width = g.width;
          canvas.height = g.height;
          const context = canvas.getContext('2d');
          context.fillStyle = '#ffffff';
          context.fillRect(0, 0, g.width, g.height);
          const group = pages.slice(s * g.per, s * g.per + g.per);
          for (let i = 0; i < group.length; i += 1) {
            const image = new Image();
            image.src = group[i].src;
            await image.decode();
            const [x, y, w, h] = g.slots[i];
            const iw = image.naturalWidth;
            const ih = image.naturalHeight;
            context.save();
            context.imageSmoothingEnabled = true;
            context.imageSmoothingQuality = 'high';
            if (mode === 'quad' && iw < ih) {
              const k = Math.min(w / ih, h / iw);
              context.translate(x + w / 2, y + h / 2);
              context.rotate(Math.PI / 2);
              context.drawImage(image, -iw * k / 2, -ih * k / 2, iw * k, ih * k);
            } else {
              const k = Math.min(w / iw, h / ih);
              if (mode === 'quad') {
                context.translate(x + (w - iw * k) / 2 + iw * k / 2, y + (h - ih * k) / 2 + ih * k / 2);
                context.drawImage(image, -iw * k / 2, -ih * k / 2, iw * k, ih * k);
              } else {
                context.drawImage(image, x + (w - iw * k) / 2, y + (h - ih * k) / 2, iw * k, ih * k);
              }
            }
            context.restore();
          }
          context.strokeStyle = '#d0d5dd';
          context.lineWidth = 6;
          context.beginPath();
          for (const [x1, y1, x2, y2] of g.lines) {
            context.moveTo(x1, y1);
            context.lineTo(x2, y2);
          }
          context.stroke();
          const reference = context.getImageData(0, 0, g.width, g.height);
          canvas.width = 0;
          out.push(window.__differ(await window.__pixels(state.previewPages[s].src), reference));
        }
        return out;
      }, layout);
      assert.deepEqual(differing, differing.map(() => 0));
    });
  }

  test('the merged PDF carries every sheet\'s pixels, losslessly', async () => {
    const { page } = host;
    await page.evaluate(() => {
      window.tqWorkspace.state.layoutMode = 'dual';
      window.tqWorkspace.services.preview.scheduleRebuild();
    });
    await waitForSheets(page, 4, 'portrait');
    await page.evaluate(async () => {
      const session = await window.App.CreateWechatLoginSession();
      const status = await window.App.PollWechatLoginSession(session.sessionId);
      if (!status.authorized) throw new Error('sign-in not confirmed');
    });
    await page.evaluate(() => window.tqWorkspace.services.export.downloadPreview());
    await waitFor(() => existsSync(merged()), 240000, 'the merged PDF');
    const out = join(work, 'images');
    execFileSync('mkdir', ['-p', out]);
    execFileSync('pdfimages', ['-png', merged(), join(out, 'sheet')]);
    const files = readdirSync(out).filter((f) => f.endsWith('.png')).sort();
    assert.equal(files.length, 4);
    for (let i = 0; i < files.length; i += 1) {
      const image = new Image();
      await new Promise((resolve, reject) => {
        image.onload = resolve;
        image.onerror = reject;
        image.src = readFileSync(join(out, files[i]));
      });
      const canvas = createCanvas(image.width, image.height);
      canvas.getContext('2d').drawImage(image, 0, 0);
      const inPdf = canvas.getContext('2d').getImageData(0, 0, image.width, image.height);
      const sheet = await page.evaluate(async (n) => {
        const { data, width, height } = await window.__pixels(window.tqWorkspace.state.previewPages[n].src);
        let text = '';
        for (let k = 0; k < data.length; k += 8192) text += String.fromCharCode.apply(null, data.subarray(k, k + 8192));
        return { width, height, data: btoa(text) };
      }, i);
      assert.deepEqual([inPdf.width, inPdf.height], [sheet.width, sheet.height]);
      const expected = Buffer.from(sheet.data, 'base64');
      assert.equal(Buffer.compare(Buffer.from(inPdf.data.buffer, inPdf.data.byteOffset, inPdf.data.length), expected), 0, `sheet ${i + 1}`);
    }
  });
});
