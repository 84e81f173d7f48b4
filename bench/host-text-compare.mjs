// The printed fields of PDFs read from the host's text items (build/tq-bench-pdf-text --json) against
// the same fields read from PDF.js's text content, as the page read them before. Lists every file
// whose fields differ and every file the host leaves to the page.
//
//   node bench/host-text-compare.mjs [build dir] [file.pdf | folder]...
// Default: every PDF under tests/fixtures/out (run node tests/fixtures/generate.mjs first).
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs';
import { openPdfFile } from '../frontend/src/import/page-reading.js';
import { pageTextItems, readPrintedFields } from '../frontend/src/import/printed-fields.js';

const require = createRequire(import.meta.url);
const PDFJS_DIR = dirname(require.resolve('pdfjs-dist/package.json'));
const root = resolve(dirname(new URL(import.meta.url).pathname), '..');
const [buildDir = join(root, 'build'), ...given] = process.argv.slice(2);

function pdfsUnder(path) {
  if (statSync(path).isFile()) return [path];
  return readdirSync(path).flatMap((name) => pdfsUnder(join(path, name))).filter((file) => file.endsWith('.pdf'));
}
const files = (given.length ? given : [join(root, 'tests/fixtures/out')]).flatMap(pdfsUnder).sort();
const host = JSON.parse(execFileSync(join(buildDir, 'tq-bench-pdf-text'), ['--json', ...files], { maxBuffer: 1 << 28 }).toString());
const round = (v) => Math.round(v * 100) / 100;

let same = 0;
let filled = 0;
let left = 0;
let failed = 0;
for (const file of files) {
  let viewport;
  let pdfjsFields;
  const task = openPdfFile(pdfjs, readFileSync(file), {
    cMapUrl: `${PDFJS_DIR}/cmaps/`, standardFontDataUrl: `${PDFJS_DIR}/standard_fonts/`,
    documentOptions: { disableFontFace: true, useSystemFonts: false, verbosity: 0 },
  });
  try {
    const document_ = await task.promise;
    const page = await document_.getPage(1);
    viewport = page.getViewport({ scale: 1 });
    const content = await page.getTextContent();
    pdfjsFields = readPrintedFields(pageTextItems(content, viewport.transform), { pageHeight: viewport.height });
  } catch (error) {
    console.log(`${file}: PDF.js cannot read it (${error.message}); host: ${host[file] ? `${host[file].length} items` : 'left to the page'}`);
    failed += 1;
    continue;
  } finally {
    await task.destroy();
  }
  const items = host[file];
  if (!items) {
    console.log(`${file}: left to the page`);
    left += 1;
    continue;
  }
  const hostItems = items.map(([text, x, y, width, size]) => ({ text, x: round(x), y: round(y), width: round(width), size: round(size) }));
  const hostFields = readPrintedFields(hostItems, { pageHeight: viewport.height });
  const differing = Object.keys(pdfjsFields).filter((key) => JSON.stringify(pdfjsFields[key]) !== JSON.stringify(hostFields[key]));
  if (differing.length === 0) {
    same += 1;
    if (Object.values(hostFields).some((value) => value !== '' && value !== null)) filled += 1;
    continue;
  }
  console.log(`${file}: differs`);
  for (const key of differing) console.log(`  ${key}: PDF.js ${JSON.stringify(pdfjsFields[key])}, host ${JSON.stringify(hostFields[key])}`);
}
console.log(`${files.length} PDFs: ${same} with the same fields (${filled} of them with some field read), ${left} left to the page, ${failed} PDF.js cannot read, ${files.length - same - left - failed} differ`);
