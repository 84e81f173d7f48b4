#!/usr/bin/env node
// Read rates of the degraded invoice set (tests/fixtures/out/degraded), per degradation, for the
// recognition before the second looks (jsQR on the three regions, after a PDF's quick look) and after (every look, with
// zxing-cpp and jsQR), and for each decoder alone with every look. Figures, never assertions.
//
//   node bench/degraded-read.mjs [--json]
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { createCanvas, loadImage } from '@napi-rs/canvas';
import jsQR from 'jsqr';
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs';
import { prepareZXingModule, readBarcodes } from 'zxing-wasm/reader';
import { generateFixtures, OUT_DIR } from '../tests/fixtures/generate.mjs';
import { CONSTANTS } from '../frontend/src/workspace/constants.js';
import { QR_RENDER_SCALE } from '../frontend/src/import/page-reading.js';
import { createDecoders, cutRegion, invoiceLooks, readFirstInvoiceQr } from '../frontend/src/import/qr-scan.js';

const require = createRequire(import.meta.url);
await prepareZXingModule({
  overrides: { wasmBinary: readFileSync(require.resolve('zxing-wasm/reader/zxing_reader.wasm')), locateFile: (f) => f },
  fireImmediately: true,
});

const manifest = await generateFixtures();
const files = manifest.fixtures.filter((entry) => entry.degradation);
const makeCanvas = (w, h) => createCanvas(w, h);

// A PDF's first page as the page workers see it: rendered at the scale its QR area is drawn at (the
// regions cut from it are the app's pixels), and again at twice that for the sharper look (its
// top-left area, cut the same way).
async function pdfFirstPage(file) {
  const document_ = await pdfjs.getDocument({ data: new Uint8Array(readFileSync(file)), verbosity: 0, disableFontFace: true }).promise;
  const page = await document_.getPage(1);
  const render = async (scale) => {
    const viewport = page.getViewport({ scale });
    const canvas = createCanvas(Math.floor(viewport.width), Math.floor(viewport.height));
    await page.render({ canvasContext: canvas.getContext('2d'), viewport }).promise;
    return canvas;
  };
  const image = await render(QR_RENDER_SCALE);
  const sharp = await render(QR_RENDER_SCALE * 2);
  await document_.destroy();
  const area = { left: 0, top: 0, width: 0.58, height: 0.5 };
  return { image, quick: true, sharper: () => cutRegion(makeCanvas, sharp, sharp.width, sharp.height, area, 1) };
}

const setups = {
  'before (jsQR, regions)': { decoders: createDecoders({ jsQR }), regionsOnly: true },
  'after (zxing + jsQR, all looks)': { decoders: createDecoders({ readBarcodes, jsQR }) },
  'zxing alone, all looks': { decoders: createDecoders({ readBarcodes }) },
  'jsQR alone, all looks': { decoders: createDecoders({ jsQR }) },
};

const table = {};
for (const [setup, { decoders, regionsOnly }] of Object.entries(setups)) {
  let ms = 0;
  for (const entry of files) {
    const path = join(OUT_DIR, entry.file);
    const { image, quick = false, sharper = null } = entry.kind === 'pdf' ? await pdfFirstPage(path) : { image: await loadImage(readFileSync(path)) };
    const start = performance.now();
    let looks = invoiceLooks({
      cut: (region, scale) => cutRegion(makeCanvas, image, image.width, image.height, region, scale),
      width: image.width, height: image.height, regions: CONSTANTS.QR_SCAN_REGIONS, quick, sharper,
    });
    if (regionsOnly) looks = looks.filter((look) => /^(quick|region \d)$/.test(look.name));
    const found = await readFirstInvoiceQr(decoders, looks);
    ms += performance.now() - start;
    const row = (table[entry.degradation] ??= {});
    const cell = (row[setup] ??= { read: 0, of: 0, looks: [] });
    cell.of += 1;
    if (found.text === entry.expect.qrRawText) {
      cell.read += 1;
      cell.looks.push(found.look);
    }
  }
  table.__time ??= {};
  table.__time[setup] = `${Math.round(ms)} ms`;
}

if (process.argv.includes('--json')) {
  console.log(JSON.stringify(table, null, 2));
} else {
  const names = Object.keys(setups);
  console.log(['degradation', ...names].join(' | '));
  const totals = names.map(() => [0, 0]);
  for (const [kind, row] of Object.entries(table)) {
    if (kind === '__time') continue;
    console.log([kind, ...names.map((name, i) => {
      totals[i][0] += row[name].read;
      totals[i][1] += row[name].of;
      return `${row[name].read}/${row[name].of}`;
    })].join(' | '));
  }
  console.log(['all', ...totals.map(([read, of]) => `${read}/${of} (${Math.round((100 * read) / of)} %)`)].join(' | '));
  console.log(['time', ...names.map((name) => table.__time[name])].join(' | '));
}
