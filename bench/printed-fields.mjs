// What reading the printed fields adds to an import: 100 invoice PDFs read as a page worker reads
// them (page sizes, the first page's QR code; the document opened without drawing text), with and
// without the first page's text read for its fields, on one thread under Node with the page's
// own modules and the build's PDF.js change. Median of three runs each, the two interleaved.
//
//   npx vite-node --config vitest.config.js bench/printed-fields.mjs [count]
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs';
import { installCanvasPlatform } from '../tests/page/support/canvas-platform.js';
import { writeBenchInvoices } from './invoices.mjs';
import { CONSTANTS } from '../frontend/src/workspace/constants.js';
import { pageCanvas } from '../frontend/src/import/import.js';
import { openPdfFile, pdfPageSizes, readPdfPrintedFields, scanPdfFirstPage } from '../frontend/src/import/page-reading.js';
import { loadQrDecoders } from '../frontend/src/import/qr-decoders.js';

const require = createRequire(import.meta.url);
const PDFJS_DIR = dirname(require.resolve('pdfjs-dist/package.json'));
const count = Number(process.argv[2]) || 100;

installCanvasPlatform();
const folder = mkdtempSync(join(tmpdir(), 'tq-bench-fields-'));
writeBenchInvoices(folder, count);
const files = readdirSync(folder).filter((name) => name.endsWith('.pdf')).sort().map((name) => readFileSync(join(folder, name)));
const decoders = await loadQrDecoders(async () => readFileSync(require.resolve('zxing-wasm/reader/zxing_reader.wasm')));

async function readAll(withFields) {
  const started = performance.now();
  let sellers = 0;
  for (const bytes of files) {
    const task = openPdfFile(pdfjs, bytes, {
      cMapUrl: `${PDFJS_DIR}/cmaps/`, standardFontDataUrl: `${PDFJS_DIR}/standard_fonts/`,
      documentOptions: { skipText: true, disableFontFace: true, useSystemFonts: false, verbosity: 0 },
    });
    const document_ = await task.promise;
    await pdfPageSizes(document_);
    const scan = await scanPdfFirstPage(document_, { pdfjs, makeCanvas: pageCanvas, decoders, regions: CONSTANTS.QR_SCAN_REGIONS });
    if (!scan.text) throw new Error('a bench invoice was not recognised');
    if (withFields && (await readPdfPrintedFields(document_)).sellerName) sellers += 1;
    await task.destroy();
  }
  if (withFields && sellers !== files.length) throw new Error(`fields read of ${sellers} of ${files.length} invoices`);
  return performance.now() - started;
}

await readAll(true); // the renderer and the decoder warm up
const runs = { without: [], with: [] };
for (let i = 0; i < 3; i += 1) {
  runs.without.push(await readAll(false));
  runs.with.push(await readAll(true));
}
const median = (list) => [...list].sort((a, b) => a - b)[1];
const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
for (const [name, list] of Object.entries(runs)) console.log(`${name} fields: ${seconds(median(list))} (${list.map(seconds).join(', ')})`);
console.log(`with / without: ${(median(runs.with) / median(runs.without)).toFixed(3)}`);
rmSync(folder, { recursive: true, force: true });
