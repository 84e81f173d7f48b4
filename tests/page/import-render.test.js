// The import's rendering and the QR recognition run here on the generated invoice fixtures, with
// the real PDF renderer and QR decoder on a Skia canvas (see support/canvas-platform.js).
import { readFileSync } from 'node:fs';
import { resolveObjectURL } from 'node:buffer';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs';
import { Image as SkiaImage } from '@napi-rs/canvas';
import { installCanvasPlatform } from './support/canvas-platform.js';
import { generateFixtures, OUT_DIR } from '../fixtures/generate.mjs';
import { CONSTANTS } from '../../frontend/src/constants.js';
import {
  convertHostRecords,
  createInvoiceRecord,
  imagePageSize,
  isSupportedInvoiceName,
  renderImagePage,
  renderPdfPages,
} from '../../frontend/src/import.js';
import { createRecognition } from '../../frontend/src/recognition.js';
import { loadQrDecoders } from '../../frontend/src/qr-decoders.js';
import { revokePageSources } from '../../frontend/src/preview.js';
import { failureText } from '../../frontend/src/failure-text.js';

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
  return new File([bytes], file.split('/').pop(), { type: file.endsWith('.pdf') ? 'application/pdf' : 'image/png' });
}

function renderOptions(extra = {}) {
  return {
    pdfjs,
    scale: CONSTANTS.PDF_RENDER_SCALE,
    cMapUrl: `${PDFJS_DIR}/cmaps/`,
    standardFontDataUrl: `${PDFJS_DIR}/standard_fonts/`,
    revokePageSources,
    // Node has no font-face loading; glyphs are drawn as paths instead.
    documentOptions: { disableFontFace: true, useSystemFonts: false, verbosity: 0 },
    maxEdge: CONSTANTS.IMAGE_MAX_EDGE,
    devicePixelRatio: 1,
    ...extra,
  };
}

async function importOne(file, options) {
  const record = createInvoiceRecord(fixtureFile(file), 0);
  try {
    record.pages = record.ext === 'pdf'
      ? await renderPdfPages(record.file, options)
      : [await renderImagePage(record.file, options)];
    record.previewStatus = 'ready';
  } catch (error) {
    record.previewStatus = 'failed';
    record.previewError = failureText(error);
  }
  const state = { files: [record], isRecognizing: false };
  const recognition = createRecognition({ state, constants: CONSTANTS, deps: { getQrDecoders } });
  await recognition.recognizeInvoice(record);
  expect(state.isRecognizing).toBe(false);
  return record;
}

async function loadPage(src) {
  const bytes = Buffer.from(await resolveObjectURL(src).arrayBuffer());
  const image = new SkiaImage();
  await new Promise((resolve, reject) => {
    image.onload = resolve;
    image.onerror = reject;
    image.src = bytes;
  });
  return image;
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
    const record = await importOne(file, renderOptions());
    expect(record.previewStatus).toBe(entry.previewStatus);
    expect(record).toMatchObject(entry.expect);
    if (entry.previewStatus === 'ready') {
      const expectedPages = entry.kind === 'pdf' ? entry.pages : 1;
      expect(record.pages.map((page) => page.pageNo)).toEqual(Array.from({ length: expectedPages }, (_, i) => i + 1));
      for (const page of record.pages) {
        expect(page).toMatchObject({ fileName: file.split('/').pop(), ownsSrc: true });
        expect(page.src.startsWith('blob:')).toBe(true);
      }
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
    revokePageSources(record.pages);
  }, 60_000);

  it.each([
    ['nothing found', '未识别到发票二维码', '未识别到发票二维码'],
    ['the QR decoder aborted', 'memory access out of bounds', '二维码识别失败'],
    ['a region too large to read', "Failed to execute 'getImageData' on 'OffscreenCanvasRenderingContext2D': Out of memory at ImageData creation.", '页面尺寸过大，无法渲染'],
  ])('a page worker\'s failed scan (%s) reads in Chinese on the record', async (_, error, message) => {
    const record = createInvoiceRecord(fixtureFile('invoice-normal.pdf'), 0);
    record.pages = [{ pageNo: 1, src: 'blob:rendered-by-a-worker' }];
    const recognition = createRecognition({ state: { files: [record] }, constants: CONSTANTS, deps: { getQrDecoders } });
    await recognition.recognizeInvoice(record, { error });
    expect([record.recognitionStatus, record.recognitionError]).toEqual(['unrecognized', message]);
  });

  it('renders PDF pages at scale 3 (216 pixels per inch)', async () => {
    const record = await importOne('invoice-normal.pdf', renderOptions());
    const image = await loadPage(record.pages[0].src);
    expect([image.width, image.height]).toEqual([Math.floor(595.28 * 3), Math.floor(396.85 * 3)]);
  });

  it('releases the pages already made when a later page fails', async () => {
    const made = [];
    const options = renderOptions({
      revokePageSources(list) {
        made.push(...list.map((page) => page.src));
        revokePageSources(list);
      },
    });
    await expect(renderPdfPages(fixtureFile('invoice-bad-page-2.pdf'), options)).rejects.toThrow();
    expect(made).toHaveLength(1);
    expect(resolveObjectURL(made[0])).toBeUndefined();
  });

  it('draws seal annotations (stamp and signature widget) into the page image', async () => {
    const entry = manifest.fixtures.find((item) => item.file === 'invoice-seal.pdf');
    const pages = await renderPdfPages(fixtureFile('invoice-seal.pdf'), renderOptions());
    const image = await loadPage(pages[0].src);
    const { createCanvas } = await import('@napi-rs/canvas');
    const canvas = createCanvas(image.width, image.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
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
    revokePageSources(pages);
  });
});

describe('image pages', () => {
  it.each([
    [10000, 5000, 1, 7000, 3500],
    [1000, 800, 2, 2000, 1600],
    [1000, 800, 3, 2000, 1600], // the factor stops at 2
    [1000, 800, 0.5, 1000, 800], // and never goes below 1
    [1000, 800, undefined, 1000, 800],
    [7000, 100, 2, 14000, 200],
    [9000, 3, 1, 7000, 2], // 2.33 rounds to 2
    [3, 9001, 1, 2, 7000],
    [20000, 1, 1, 7000, 1], // never below one pixel
  ])('%i × %i at pixel ratio %s → %i × %i', (w, h, ratio, width, height) => {
    expect(imagePageSize(w, h, ratio, CONSTANTS.IMAGE_MAX_EDGE)).toEqual({ width, height });
  });

  it('a 10000 × 5000 JPEG becomes a 7000 × 3500 page and is still recognised', async () => {
    const entry = manifest.fixtures.find((item) => item.file === 'invoice-large.jpg');
    const record = await importOne('invoice-large.jpg', renderOptions({ devicePixelRatio: 1 }));
    expect(record).toMatchObject(entry.expect);
    const image = await loadPage(record.pages[0].src);
    expect([image.width, image.height]).toEqual([7000, 3500]);
    revokePageSources(record.pages);
  }, 60_000);

  it('a transparent PNG keeps its transparency in the page image', async () => {
    const page = await renderImagePage(fixtureFile('invoice-transparent.png'), renderOptions({ devicePixelRatio: 2 }));
    const image = await loadPage(page.src);
    expect([image.width, image.height]).toEqual([2000, 1600]);
    const { createCanvas } = await import('@napi-rs/canvas');
    const canvas = createCanvas(image.width, image.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    expect(context.getImageData(1990, 1590, 1, 1).data[3]).toBe(0);
    revokePageSources([page]);
  });

  it('an undecodable image fails with 图片解码失败', async () => {
    const file = new File([Buffer.from('not a picture')], 'broken.png', { type: 'image/png' });
    await expect(renderImagePage(file, renderOptions())).rejects.toThrow('图片解码失败');
  });
});

describe('host records', () => {
  const b64 = (text) => Buffer.from(text).toString('base64');

  it('become files in order; entries without name or content are left out', async () => {
    const files = convertHostRecords([
      { name: 'a.pdf', mimeType: 'application/pdf', content: b64('%PDF-a') },
      { name: 'empty.pdf', mimeType: 'application/pdf', content: '' }, // a zero-byte file
      { name: '', mimeType: 'image/png', content: b64('x') },
      { mimeType: 'image/png', content: b64('x') },
      null,
      { name: 'c.JPG', mimeType: '', content: b64('jpeg bytes') },
      { name: 'd.bin', content: b64('?') },
    ]);
    expect(files.map((file) => [file.name, file.type])).toEqual([
      ['a.pdf', 'application/pdf'],
      ['c.JPG', 'image/jpeg'],
      ['d.bin', 'application/octet-stream'],
    ]);
    expect(await files[1].text()).toBe('jpeg bytes');
  });

  it('a reply that is not a list counts as empty', () => {
    expect(convertHostRecords(null)).toEqual([]);
    expect(convertHostRecords({ name: 'a.pdf', content: 'QQ==' })).toEqual([]);
  });

  it('content that is not base64 throws', () => {
    expect(() => convertHostRecords([{ name: 'a.pdf', content: '***' }])).toThrow();
  });

  it.each([
    ['a.pdf', true], ['A.PDF', true], ['b.png', true], ['c.JPG', true], ['d.jpeg', true], ['e.Jpeg', true],
    ['f.tif', false], ['pdf', false], ['notes.txt', false], ['archive.pdf.zip', false], ['', false],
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
