// The import's reading (page sizes, the first page's QR code) runs here on the generated invoice
// fixtures, with the real PDF renderer and QR decoder on a Skia canvas (see
// support/canvas-platform.js); the preview's page images are asked of the host by address.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs';
import { installCanvasPlatform } from './support/canvas-platform.js';
import { generateFixtures, NO_PRINT_BOX, OUT_DIR, SIGNATURE_BOX } from '../fixtures/generate.mjs';
import { CONSTANTS } from '../../frontend/src/workspace/constants.js';
import {
  convertHostRecords,
  createInvoiceRecord,
  isSupportedInvoiceName,
  pageCanvas,
  readImageFile,
  readPdfFile,
  readToPages,
} from '../../frontend/src/import/import.js';
import { QR_RENDER_SCALE, drawPdfPage, imageReadSize, openPdfFile, pictureSize, scanPdfFirstPage } from '../../frontend/src/import/page-reading.js';
import { pageImageUrl } from '../../frontend/src/output/page-images.js';
import { createRecognition } from '../../frontend/src/import/recognition.js';
import { loadQrDecoders } from '../../frontend/src/import/qr-decoders.js';
import { failureText } from '../../frontend/src/import/failure-text.js';

const require = createRequire(import.meta.url);
const PDFJS_DIR = dirname(require.resolve('pdfjs-dist/package.json'));
const ZXING_WASM = require.resolve('zxing-wasm/reader/zxing_reader.wasm');
const getQrDecoders = () => loadQrDecoders(async () => readFileSync(ZXING_WASM));

let manifest;
beforeAll(async () => {
  installCanvasPlatform();
  manifest = await generateFixtures();
}, 120_000);

function fixtureFile(file) {
  const bytes = readFileSync(join(OUT_DIR, file));
  const type = file.endsWith('.pdf') ? 'application/pdf' : /\.jpe?g$/i.test(file) ? 'image/jpeg' : 'image/png';
  return new File([bytes], file.split('/').pop(), { type });
}

const PDF_PATHS = { cMapUrl: `${PDFJS_DIR}/cmaps/`, standardFontDataUrl: `${PDFJS_DIR}/standard_fonts/` };
// Node has no font-face loading; glyphs are drawn as paths instead.
const documentOptions = { disableFontFace: true, useSystemFonts: false, verbosity: 0 };

async function readOptions(extra = {}) {
  return { pdfjs, ...PDF_PATHS, documentOptions, decoders: await getQrDecoders(), scanRegions: CONSTANTS.QR_SCAN_REGIONS, ...extra };
}

// As the files service takes a file on the page thread: read, then recognised.
async function importOne(file, extra) {
  const record = createInvoiceRecord(fixtureFile(file), 0);
  let scan = null;
  try {
    const options = await readOptions(extra);
    const read = readToPages(record, record.ext === 'pdf' ? await readPdfFile(record.file, options) : await readImageFile(record.file, options));
    record.pages = read.pages;
    record.quarterTurns = read.quarterTurns;
    scan = read.scan;
    record.previewStatus = 'ready';
  } catch (error) {
    record.previewStatus = 'failed';
    record.previewError = failureText(error);
  }
  const state = { files: [record], isRecognizing: false };
  await createRecognition({ state }).recognizeInvoice(record, scan);
  expect(state.isRecognizing).toBe(false);
  return record;
}

async function withPdf(file, work) {
  const loadingTask = openPdfFile(pdfjs, readFileSync(join(OUT_DIR, file)), { ...PDF_PATHS, documentOptions });
  try {
    return await work(await loadingTask.promise);
  } finally {
    await loadingTask.destroy();
  }
}

describe('import and recognition of the invoice fixtures', () => {
  const files = [
    'invoice-normal.pdf', 'invoice-special.pdf', 'invoice-system-font.pdf', 'invoice-three-pages.pdf',
    'invoice-qr-on-page-2.pdf', 'invoice-seal.pdf', 'invoice-transparent.png', 'invoice.jpg',
    'qr-in-region-2.png', 'qr-right-of-regions.png', 'damaged.pdf', 'invoice-bad-page-2.pdf',
    'invoice-password.pdf', 'tiny-page.pdf', 'huge-page.pdf', 'folder/b-发票.pdf',
  ];
  it.each(files)('%s', async (file) => {
    const entry = manifest.fixtures.find((item) => item.file === file);
    const record = await importOne(file);
    expect(record.previewStatus).toBe(entry.previewStatus);
    expect(record).toMatchObject(entry.expect);
    if (entry.previewStatus === 'ready') {
      const expectedPages = entry.kind === 'pdf' ? entry.pages : 1;
      expect(record.pages.map((page) => page.pageNo)).toEqual(Array.from({ length: expectedPages }, (_, i) => i + 1));
      for (const page of record.pages) {
        expect(page).toMatchObject({ fileName: file.split('/').pop(), kind: record.ext, file: record.file, key: `${record.localFileId}:${page.pageNo}` });
        expect(page).not.toHaveProperty('src');
      }
      // The page's size: points for a PDF, pixels for a picture.
      const [width, height] = entry.kind === 'pdf' ? manifest.pageSizePt : [entry.width, entry.height];
      if (width) expect([record.pages[0].pageWidth, record.pages[0].pageHeight].map(Math.round)).toEqual([width, height].map(Math.round));
    } else {
      expect(record.pages).toEqual([]);
      expect(record.previewError).not.toBe('');
    }
    if (entry.expect.recognitionStatus === 'unrecognized') {
      for (const field of ['invoiceType', 'invoiceCode', 'invoiceDate', 'invoiceNumber', 'invoiceCheckCode', 'qrRawText']) {
        expect(record[field]).toBe('');
      }
      expect(record.invoiceAmount).toBeNull();
    }
  }, 60_000);

  it.each([
    ['nothing found', '未识别到发票二维码', '未识别到发票二维码'],
    ['the QR decoder aborted', 'memory access out of bounds', '二维码识别失败'],
    ['a region too large to read', "Failed to execute 'getImageData' on 'OffscreenCanvasRenderingContext2D': Out of memory at ImageData creation.", '页面尺寸过大，无法渲染'],
  ])('a failed scan (%s) reads in Chinese on the record', async (_, error, message) => {
    const record = createInvoiceRecord(fixtureFile('invoice-normal.pdf'), 0);
    record.pages = [{ pageNo: 1 }];
    await createRecognition({ state: { files: [record] } }).recognizeInvoice(record, { error });
    expect([record.recognitionStatus, record.recognitionError]).toEqual(['unrecognized', message]);
  });

  it('the data a file carries fills the row when its code cannot be read, never over a code that reads', async () => {
    const data = { invoiceType: '51', invoiceCode: '', invoiceNumber: '25119000000000000001', invoiceDate: '2025-01-08', invoiceAmount: 1234.5, invoiceCheckCode: '' };
    const unread = createInvoiceRecord(fixtureFile('invoice-normal.pdf'), 0);
    unread.pages = [{ pageNo: 1 }];
    unread.invoiceData = data;
    await createRecognition({ state: { files: [unread] } }).recognizeInvoice(unread, { error: '未识别到发票二维码' });
    expect(unread).toMatchObject({ ...data, recognitionStatus: 'ready', recognitionError: '' });

    const read = createInvoiceRecord(fixtureFile('invoice-normal.pdf'), 0);
    read.pages = [{ pageNo: 1 }];
    read.invoiceData = data;
    await createRecognition({ state: { files: [read] } }).recognizeInvoice(read, { text: '01,10,,12345678,8.80,20240105,,ABCD' });
    expect([read.invoiceNumber, read.invoiceAmount]).toEqual(['12345678', 8.8]);

    const alone = createInvoiceRecord({ name: 'a.xml', type: 'application/xml', format: 'xml', invoiceData: data }, 0);
    await createRecognition({ state: { files: [alone] } }).recognizeInvoice(alone, null);
    expect([alone.ext, alone.recognitionStatus, alone.invoiceNumber]).toEqual(['data', 'ready', data.invoiceNumber]);
  });

  // However the first page lies, its code is found (in a corner no scan region covers, by the look
  // at the whole page) and tells the turns that set the file upright; every page carries them.
  it.each([
    ['invoice-normal.pdf', 0],
    ['invoice-three-pages.pdf', 0],
    ['upright/sideways.jpg', 3],
    ['upright/upside-down.png', 2],
    ['upright/drawn-sideways.pdf', 1],
    // shown turned by their /Rotate: 180, 270 and -90 (a quarter anticlockwise)
    ['odd/rotate-180.pdf', 2],
    ['odd/rotate-270.pdf', 1],
    ['odd/rotate-minus-90.pdf', 1],
  ])('%s is recognised and set upright with %i quarter turns', async (file, turns) => {
    const entry = manifest.fixtures.find((item) => item.file === file);
    const record = await importOne(file);
    expect(record).toMatchObject(entry.expect);
    expect(record.quarterTurns).toBe(turns);
    expect(record.pages.map((page) => page.turns)).toEqual(Array(entry.pages ?? 1).fill(turns));
  }, 60_000);

  it('reads a clear invoice from its first region drawn at half scale, and draws nothing else', async () => {
    const made = [];
    const makeCanvas = (width, height) => {
      made.push([width, height]);
      return pageCanvas(width, height);
    };
    const options = await readOptions();
    const scan = await withPdf('invoice-normal.pdf', (document_) => scanPdfFirstPage(document_, { ...options, makeCanvas, regions: options.scanRegions }));
    expect(scan.text).toMatch(/^01,/);
    const [pageWidth, pageHeight] = manifest.pageSizePt;
    const { width, height } = CONSTANTS.QR_SCAN_REGIONS[0];
    const quick = [Math.floor(pageWidth * QR_RENDER_SCALE * 0.5 * width), Math.floor(pageHeight * QR_RENDER_SCALE * 0.5 * height)];
    expect(made[0]).toEqual(quick);
    for (const [w, h] of made) expect(w * h).toBeLessThanOrEqual(quick[0] * quick[1]);
  });

  it('reads the code from a page drawn without its text, whose fonts are never loaded', async () => {
    const drawing = async (skipText) => {
      const loadingTask = openPdfFile(pdfjs, readFileSync(join(OUT_DIR, 'invoice-normal.pdf')), {
        ...PDF_PATHS, documentOptions: { ...documentOptions, skipText },
      });
      try {
        const document_ = await loadingTask.promise;
        const { fnArray } = await (await document_.getPage(1)).getOperatorList();
        const canvas = await drawPdfPage(document_, 1, { pdfjs, makeCanvas: pageCanvas, scale: 1 });
        const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
        let dark = 0;
        for (let i = 0; i < data.length; i += 4) if (data[i] < 128) dark += 1;
        const ops = new Set(fnArray);
        return { dark, fonts: ops.has(pdfjs.OPS.setFont), text: ops.has(pdfjs.OPS.showText), paths: ops.has(pdfjs.OPS.constructPath) };
      } finally {
        await loadingTask.destroy();
      }
    };
    const whole = await drawing(false);
    const withoutText = await drawing(true);
    expect(whole).toMatchObject({ fonts: true, text: true, paths: true });
    expect(withoutText).toMatchObject({ fonts: false, text: false, paths: true });
    // The frame and the code are still drawn; the text was most of the rest.
    expect(withoutText.dark).toBeGreaterThan(0);
    expect(withoutText.dark).toBeLessThan(whole.dark * 0.8);
    const record = await importOne('invoice-normal.pdf');
    expect(record.recognitionStatus).toBe('ready');
  });

  it('draws seal annotations (stamp and signature widget) into the page image', async () => {
    const entry = manifest.fixtures.find((item) => item.file === 'invoice-seal.pdf');
    const canvas = await withPdf('invoice-seal.pdf', (document_) => drawPdfPage(document_, 1, { pdfjs, makeCanvas: pageCanvas, scale: 3 }));
    const context = canvas.getContext('2d');
    expect(entry.seals.map((seal) => seal.annotation)).toEqual(['Stamp', 'Widget/Sig']);
    for (const seal of entry.seals) {
      const [x0, y0, x1, y1] = seal.boxPxAtScale3;
      const { data } = context.getImageData(x0, y0, x1 - x0, y1 - y0);
      let red = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (data[i] > 200 && data[i + 1] < 60 && data[i + 2] < 60) red += 1;
      }
      // The ring alone covers thousands of pixels at this scale.
      expect(red, `${seal.annotation} seal`).toBeGreaterThan(2000);
    }
  });

  // The preview shows what the paper gets: a stamp not marked for printing is left off, and a
  // signature seal stays even where the form asks viewers to make its appearances.
  it('draws annotations as they are printed', async () => {
    const canvas = await withPdf('odd/need-appearances.pdf', (document_) => drawPdfPage(document_, 1, { pdfjs, makeCanvas: pageCanvas, scale: 3 }));
    const context = canvas.getContext('2d');
    const count = ([x0, y0, x1, y1], wanted) => {
      const { data } = context.getImageData(x0 * 3, y0 * 3, (x1 - x0) * 3, (y1 - y0) * 3);
      let n = 0;
      for (let i = 0; i < data.length; i += 4) if (wanted(data[i], data[i + 1], data[i + 2])) n += 1;
      return n;
    };
    expect(count(SIGNATURE_BOX, (r, g, b) => r > 200 && g < 60 && b < 60), 'the signature seal').toBeGreaterThan(2000);
    expect(count(NO_PRINT_BOX, (r, g, b) => b > 200 && r < 60 && g < 60), 'the screen-only stamp').toBe(0);
  });

  it.each([
    ['a landscape page', 'invoice-normal.pdf', 1, 1478],
    ['the third of three pages', 'invoice-three-pages.pdf', 3, 900],
  ])('draws %s whole with its longest edge at the size asked for', async (_, file, pageNo, edge) => {
    const canvas = await withPdf(file, (document_) => drawPdfPage(document_, pageNo, { pdfjs, makeCanvas: pageCanvas, edge }));
    const [pageWidth, pageHeight] = manifest.pageSizePt;
    expect(Math.max(canvas.width, canvas.height)).toBe(edge);
    expect(Math.abs(canvas.width / canvas.height - pageWidth / pageHeight)).toBeLessThan(0.01);
  });
});

describe('image pages', () => {
  it.each([
    [10000, 5000, 7000, 3500],
    [1000, 800, 1000, 800],
    [9000, 3, 7000, 2], // 2.33 rounds to 2
    [3, 9001, 2, 7000],
    [20000, 1, 7000, 1], // never below one pixel
  ])('a %i × %i picture is read at %i × %i', (w, h, width, height) => {
    expect(imageReadSize(w, h)).toEqual({ width, height });
  });

  it.each([
    [2000, 1600, 1000, 1000, 800],
    [1000, 800, 1478, 1000, 800], // never enlarged
    [1000, 800, 0, 1000, 800], // its own size
    [3, 9001, 1000, 1, 1000], // never below one pixel
  ])('a %i × %i picture shown at edge %i is %i × %i', (w, h, edge, width, height) => {
    expect(pictureSize(w, h, edge)).toEqual({ width, height });
  });

  it('a 10000 × 5000 JPEG is recognised, and its size is its own', async () => {
    const entry = manifest.fixtures.find((item) => item.file === 'invoice-large.jpg');
    const record = await importOne('invoice-large.jpg');
    expect(record).toMatchObject(entry.expect);
    expect([record.pages[0].pageWidth, record.pages[0].pageHeight]).toEqual([10000, 5000]);
  }, 60_000);

  it('an undecodable image fails with 图片解码失败', async () => {
    const file = new File([Buffer.from('not a picture')], 'broken.png', { type: 'image/png' });
    await expect(readImageFile(file, await readOptions())).rejects.toThrow('图片解码失败');
  });
});

describe('page images for the preview', () => {
  it('are asked of the host by file id, page and edge; a file the host does not hold has none', () => {
    const [record] = convertHostRecords([{ name: 'a.pdf', mimeType: 'application/pdf', size: 6, fileId: '0123456789abcdef0123456789abcdef' }])
      .map((file) => createInvoiceRecord(file, 0));
    expect(pageImageUrl({ file: record.file, pageNo: 2 }, 1477.6)).toBe('/page-images/0123456789abcdef0123456789abcdef/2/1478');
    expect(pageImageUrl({ file: new File([Buffer.from('x')], 'b.pdf'), pageNo: 1 }, 600)).toBe('');
    expect(pageImageUrl({ file: record.file, pageNo: 0 }, 600)).toBe('');
  });
});

describe('host records', () => {
  it('become files read from the host by id, in order; entries without name, id or bytes are left out', () => {
    const files = convertHostRecords([
      { name: 'a.pdf', mimeType: 'application/pdf', size: 6, fileId: 'f1' },
      { name: 'empty.pdf', mimeType: 'application/pdf', size: 0, fileId: 'f2' }, // a zero-byte file
      { name: '', mimeType: 'image/png', size: 1, fileId: 'f3' },
      { mimeType: 'image/png', size: 1, fileId: 'f4' },
      { name: 'no-id.pdf', mimeType: 'application/pdf', size: 1 },
      null,
      { name: 'c.JPG', mimeType: '', size: 10, fileId: 'f6' },
      { name: 'd.bin', size: 1, fileId: 'a/b' },
    ]);
    expect(files.map((file) => [file.name, file.type, file.size, file.hostFileId, file.url])).toEqual([
      ['a.pdf', 'application/pdf', 6, 'f1', '/invoice-files/f1'],
      ['c.JPG', 'image/jpeg', 10, 'f6', '/invoice-files/f6'],
      ['d.bin', 'application/octet-stream', 1, 'a/b', '/invoice-files/a%2Fb'],
    ]);
    // the record takes the host's id: the merged PDF is written from it
    expect(createInvoiceRecord(files[1], 0).fileId).toBe('f6');
  });

  it('a reply that is not a list counts as empty', () => {
    expect(convertHostRecords(null)).toEqual([]);
    expect(convertHostRecords({ name: 'a.pdf', size: 1, fileId: 'f1' })).toEqual([]);
  });

  it.each([
    ['a.pdf', true], ['A.PDF', true], ['b.png', true], ['c.JPG', true], ['d.jpeg', true], ['e.Jpeg', true],
    ['批量.zip › 2024/a.pdf', true], ['refused.zip', true],
    ['f.tif', false], ['pdf', false], ['notes.txt', false], ['archive.zip.txt', false], ['', false],
  ])('%s accepted: %s', (name, accepted) => {
    expect(isSupportedInvoiceName(name)).toBe(accepted);
  });

  it('records start with the initial values', () => {
    const record = createInvoiceRecord(new File(['x'], 'Scan.PDF'), 7);
    expect(record).toMatchObject({
      sourceIndex: 7, name: 'Scan.PDF', ext: 'pdf', previewStatus: 'pending', pages: [],
      invoiceAmount: null, recognitionStatus: 'pending', qrRawText: '', previewError: '', recognitionError: '',
    });
    expect(record.localFileId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(createInvoiceRecord(new File(['x'], 'scan.png'), 0).ext).toBe('image');
  });
});
