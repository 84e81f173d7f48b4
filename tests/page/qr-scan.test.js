// The looks taken at a first page and the two decoders, on real pixels (Skia canvas) with the real
// zxing-cpp and jsQR.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { beforeAll, describe, expect, it } from 'vitest';
import { createCanvas } from '@napi-rs/canvas';
import jsQR from 'jsqr';
import { CONSTANTS } from '../../frontend/src/workspace/constants.js';
import { loadQrDecoders } from '../../frontend/src/import/qr-decoders.js';
import {
  NOT_FOUND, createDecoders, cutRegion, invoiceLooks, readFirstInvoiceQr, uprightTurns,
} from '../../frontend/src/import/qr-scan.js';
import { drawItems } from '../fixtures/lib/invoice.mjs';
import { quarterTurned, rotated } from '../fixtures/lib/degrade.mjs';

const require = createRequire(import.meta.url);
const INVOICE = '01,32,,24442000000012345678,1234.50,20240105,,8F3A';
const URL_CODE = 'https://example.com/not-an-invoice';
const REGIONS = CONSTANTS.QR_SCAN_REGIONS;

let decoders;
beforeAll(async () => {
  decoders = await loadQrDecoders(async () => readFileSync(require.resolve('zxing-wasm/reader/zxing_reader.wasm')));
});

// A white sheet with QR codes drawn at the given places (pixels).
function sheet(width, height, codes) {
  const canvas = createCanvas(width, height);
  const context = canvas.getContext('2d');
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, width, height);
  drawItems(context, codes.map(({ x, y, payload }) => ({ kind: 'qr', x, y, size: 200, payload })), 1);
  return canvas;
}

const looksOf = (canvas, extra = {}) => invoiceLooks({
  cut: (region, scale) => cutRegion((w, h) => createCanvas(w, h), canvas, canvas.width, canvas.height, region, scale),
  width: canvas.width,
  height: canvas.height,
  regions: REGIONS,
  ...extra,
});

describe('invoiceLooks', () => {
  it.each([
    ['a rendered PDF page: quick look, regions, sharper rendering, whole page', 1785, 1190, { quick: true, sharper: () => null },
      ['quick', 'region 1', 'region 2', 'region 3', 'sharper', 'whole page'], [0.5, 1, 1, 1, 1]],
    ['an image as large as a rendered page: regions, whole page', 1786, 1191, {},
      ['region 1', 'region 2', 'region 3', 'whole page'], [1, 1, 1, 1]],
    ['an image under 1600 px: regions, regions twice as large, whole page', 1000, 700, {},
      ['region 1', 'region 2', 'region 3', 'region 1 ×2', 'region 2 ×2', 'region 3 ×2', 'whole page'], [1, 1, 1, 2, 2, 2, 2]],
    ['an image under 800 px: regions three times as large', 536, 357, {},
      ['region 1', 'region 2', 'region 3', 'region 1 ×3', 'region 2 ×3', 'region 3 ×3', 'whole page'], [1, 1, 1, 3, 3, 3, 2]],
    ['a 7000 px photo: the whole page at most 2400 px', 7000, 3500, {},
      ['region 1', 'region 2', 'region 3', 'whole page'], [1, 1, 1, 2400 / 7000]],
  ])('%s', async (_name, width, height, extra, names, scales) => {
    const cuts = [];
    const looks = invoiceLooks({ cut: (region, scale) => { cuts.push(scale); return null; }, width, height, regions: REGIONS, ...extra });
    expect(looks.map((look) => look.name)).toEqual(names);
    for (const look of looks) await look.pixels();
    expect(cuts).toEqual(scales);
  });
});

describe('cutRegion', () => {
  it.each([
    // A drawn canvas holding the region is read in place, with no canvas of its own.
    ['a canvas holding the region', 700, 500, 0, 420, 294],
    // One drawn short of the region (the page is larger than what was drawn): the part not drawn
    // is white, as it would be on paper, not transparent black.
    ['a canvas drawn short of the region', 300, 200, 1, 420, 294],
  ])('%s', (_name, drawnWidth, drawnHeight, canvasesMade, width, height) => {
    const drawn = sheet(drawnWidth, drawnHeight, []);
    const context = drawn.getContext('2d');
    context.fillStyle = '#000000';
    context.fillRect(10, 10, 20, 20);
    const made = [];
    const pixels = cutRegion((w, h) => { made.push([w, h]); return createCanvas(w, h); }, drawn, 1000, 700, REGIONS[0], 1);
    expect(made).toHaveLength(canvasesMade);
    expect([pixels.width, pixels.height]).toEqual([width, height]);
    const at = (x, y) => Array.from(pixels.data.slice((y * width + x) * 4, (y * width + x) * 4 + 4));
    expect(at(15, 15)).toEqual([0, 0, 0, 255]);
    expect(at(width - 1, height - 1)).toEqual([255, 255, 255, 255]);
  });
});

describe('readFirstInvoiceQr', () => {
  it('a code that is not an invoice does not end the search: the invoice code elsewhere on the page is read', async () => {
    const canvas = sheet(1800, 1200, [{ x: 60, y: 60, payload: URL_CODE }, { x: 1500, y: 900, payload: INVOICE }]);
    expect(await readFirstInvoiceQr(decoders, looksOf(canvas))).toEqual({ text: INVOICE, look: 'whole page', turns: 0 });
  });

  it('an upside-down page: its code, in the bottom-right corner and turned, is read from the whole page', async () => {
    const upright = sheet(1800, 1200, [{ x: 60, y: 60, payload: INVOICE }]);
    const turned = createCanvas(1800, 1200);
    const context = turned.getContext('2d');
    context.translate(1800, 1200);
    context.rotate(Math.PI);
    context.drawImage(upright, 0, 0);
    expect(await readFirstInvoiceQr(decoders, looksOf(turned))).toEqual({ text: INVOICE, look: 'whole page', turns: 2 });
  });

  it('only a code that is not an invoice: its text is given, for recognition to say why it does not parse', async () => {
    const canvas = sheet(1800, 1200, [{ x: 60, y: 60, payload: URL_CODE }]);
    expect(await readFirstInvoiceQr(decoders, looksOf(canvas))).toEqual({ text: URL_CODE, look: 'none' });
  });

  it('no code at all: not found', async () => {
    expect(await readFirstInvoiceQr(decoders, looksOf(sheet(900, 600, [])))).toEqual({ error: NOT_FOUND });
  });

  it('both decoders read a clean code alone; each is tried on a look before the next look', async () => {
    const canvas = sheet(1800, 1200, [{ x: 60, y: 60, payload: INVOICE }]);
    const pixels = cutRegion((w, h) => createCanvas(w, h), canvas, 1800, 1200, REGIONS[0], 1);
    expect(decoders).toHaveLength(2);
    for (const decode of decoders) expect(await decode(pixels)).toEqual([{ text: INVOICE, turns: 0 }]);

    const calls = [];
    const blind = async () => { calls.push('first'); return ''; };
    const second = async (p) => { calls.push('second'); return jsQR(p.data, p.width, p.height)?.data ?? ''; };
    expect(await readFirstInvoiceQr([blind, second], looksOf(canvas))).toEqual({ text: INVOICE, look: 'region 1', turns: 0 });
    expect(calls).toEqual(['first', 'second']);
  });

  it('jsQR alone remains when zxing-cpp is not given', () => {
    expect(createDecoders({ jsQR })).toHaveLength(1);
  });
});

describe('how the code lies', () => {
  // Corners in image coordinates (y down) of a 10-pixel code: its top-left and top-right.
  const tilt = (degrees) => ({ x: 10 * Math.cos((degrees * Math.PI) / 180), y: 10 * Math.sin((degrees * Math.PI) / 180) });
  it.each([
    ['upright', { x: 0, y: 0 }, { x: 10, y: 0 }, 0],
    ['turned a quarter clockwise: its top edge runs down', { x: 10, y: 0 }, { x: 10, y: 10 }, 3],
    ['upside down', { x: 10, y: 10 }, { x: 0, y: 10 }, 2],
    ['turned a quarter anticlockwise: its top edge runs up', { x: 0, y: 10 }, { x: 0, y: 0 }, 1],
    ['a photo tilted 10° either way', { x: 0, y: 0 }, tilt(10), 0],
    ['tilted 10° the other way', { x: 0, y: 0 }, tilt(-10), 0],
    ['tilted 100°: nearer a quarter turn than upright', { x: 0, y: 0 }, tilt(100), 3],
    ['tilted 190°', { x: 0, y: 0 }, tilt(190), 2],
    ['no corners (a decoder that gives none)', undefined, undefined, 0],
    ['both corners at one point', { x: 4, y: 4 }, { x: 4, y: 4 }, 0],
  ])('%s', (_name, topLeft, topRight, turns) => {
    expect(uprightTurns(topLeft, topRight)).toBe(turns);
  });

  // An invoice page turned as a scanner feeds it; each decoder, alone, tells how to set it upright
  // from the reduced whole-page look (and the quick look of the PDF path, at half size).
  it.each([
    ['upright', (c) => c, 0],
    ['a quarter clockwise', (c) => quarterTurned(c, 1), 3],
    ['upside down', (c) => quarterTurned(c, 2), 2],
    ['a quarter anticlockwise', (c) => quarterTurned(c, 3), 1],
    ['a photo tilted 10°', (c) => rotated(c, 10), 0],
    ['tilted 10° and upside down', (c) => quarterTurned(rotated(c, -10), 2), 2],
  ])('%s: both decoders read the page and its turns', async (_name, turn, turns) => {
    const page = turn(sheet(1200, 800, [{ x: 60, y: 60, payload: INVOICE }]));
    const whole = { left: 0, top: 0, width: 1, height: 1 };
    for (const scale of [1, 0.5]) {
      const pixels = cutRegion((w, h) => createCanvas(w, h), page, page.width, page.height, whole, scale);
      for (const decode of decoders) expect(await decode(pixels), `at ${scale}`).toEqual([{ text: INVOICE, turns }]);
    }
    expect(await readFirstInvoiceQr(decoders, looksOf(page))).toMatchObject({ text: INVOICE, turns });
  });
});
