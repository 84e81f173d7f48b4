// Sheet composition: the layout geometry, pixel checks on real composed sheets (Skia canvas, see
// support/canvas-platform.js) and the rebuild's handling of overlapping and failing requests.
import { resolveObjectURL } from 'node:buffer';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { Image as SkiaImage, createCanvas } from '@napi-rs/canvas';
import { installCanvasPlatform } from './support/canvas-platform.js';
import { CONSTANTS } from '../../frontend/src/constants.js';
import {
  collectPreviewPages,
  composeSheets,
  createPreviewService,
  fitIntoQuadSlot,
  fitIntoSlot,
  groupPages,
  sheetGeometry,
} from '../../frontend/src/preview.js';

beforeAll(() => installCanvasPlatform());

const BLUE = [30, 60, 200];
const RED = [220, 20, 20];
const DIVIDER = [0xd0, 0xd5, 0xdd];
const WHITE = [255, 255, 255];

// A page image of the given size in one colour, optionally with a red band along its top edge.
function pageImage(width, height, { color = BLUE, topBand = 0 } = {}) {
  const canvas = createCanvas(width, height);
  const context = canvas.getContext('2d');
  context.fillStyle = `rgb(${color.join(',')})`;
  context.fillRect(0, 0, width, height);
  if (topBand) {
    context.fillStyle = `rgb(${RED.join(',')})`;
    context.fillRect(0, 0, width, topBand);
  }
  const src = URL.createObjectURL(new Blob([canvas.toBuffer('image/png')], { type: 'image/png' }));
  return { fileName: 'x.pdf', pageNo: 1, src, ownsSrc: true };
}

async function sheetPixels(src) {
  const bytes = Buffer.from(await resolveObjectURL(src).arrayBuffer());
  const image = new SkiaImage();
  await new Promise((resolve, reject) => {
    image.onload = resolve;
    image.onerror = reject;
    image.src = bytes;
  });
  const canvas = createCanvas(image.width, image.height);
  const context = canvas.getContext('2d');
  context.drawImage(image, 0, 0);
  return {
    width: image.width,
    height: image.height,
    at: (x, y) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3)),
  };
}

const near = (actual, expected) => actual.every((v, i) => Math.abs(v - expected[i]) <= 3);
function expectColor(pixels, x, y, color) {
  const actual = pixels.at(x, y);
  expect(near(actual, color), `pixel (${x}, ${y}) is ${actual}, expected ${color}`).toBe(true);
}

const isLive = (src) => resolveObjectURL(src) !== undefined;

describe('sheet geometry', () => {
  it('"dual": two slots one above the other and a divider between them', () => {
    const geometry = sheetGeometry('dual', CONSTANTS);
    expect(geometry).toMatchObject({ orientation: 'portrait', perSheet: 2, width: 3508, height: 4961, dividerWidth: 6 });
    expect(geometry.slots).toEqual([
      { x: 68, y: 68, w: 3372, h: 2320 },
      { x: 68, y: 2574, w: 3372, h: 2320 },
    ]);
    expect(geometry.dividers).toEqual([[68, 2481, 3440, 2481]]);
  });

  it('"quad": four slots on a landscape sheet and a cross of dividers', () => {
    const geometry = sheetGeometry('quad', CONSTANTS);
    expect(geometry).toMatchObject({ orientation: 'landscape', perSheet: 4, width: 4961, height: 3508, dividerWidth: 6 });
    expect(geometry.slots).toEqual([
      { x: 68, y: 68, w: 2379, h: 1652 },
      { x: 2515, y: 68, w: 2379, h: 1652 },
      { x: 68, y: 1788, w: 2379, h: 1652 },
      { x: 2515, y: 1788, w: 2379, h: 1652 },
    ]);
    expect(geometry.dividers).toEqual([[2481, 68, 2481, 3440], [68, 1754, 4893, 1754]]);
  });

  it('"single" is portrait, one page a sheet; any unknown mode composes as "dual"', () => {
    expect(sheetGeometry('single', CONSTANTS)).toMatchObject({ orientation: 'portrait', perSheet: 1 });
    expect(sheetGeometry('triple', CONSTANTS).mode).toBe('dual');
    expect(sheetGeometry(undefined, CONSTANTS).mode).toBe('dual');
  });

  it('fitting rule A scales to the slot, enlarging small images, and centres', () => {
    const slot = { x: 68, y: 68, w: 3372, h: 2320 };
    // A portrait page in "dual" is fitted to the slot's height and centred across.
    const portrait = fitIntoSlot(slot, 1000, 1414);
    expect(portrait.height).toBeCloseTo(2320, 6);
    expect(portrait.width).toBeCloseTo((1000 * 2320) / 1414, 6);
    expect(portrait.x).toBeCloseTo(68 + (3372 - portrait.width) / 2, 6);
    expect(portrait.y).toBeCloseTo(68, 6);
    expect(portrait.rotate).toBe(false);
    const small = fitIntoSlot(slot, 100, 50);
    expect(small.width).toBeCloseTo(3372, 6);
    expect(small.height).toBeCloseTo(1686, 6);
  });

  it('fitting rule B turns portrait pages only', () => {
    const slot = { x: 2515, y: 1788, w: 2379, h: 1652 };
    const portrait = fitIntoQuadSlot(slot, 1785, 2526);
    expect(portrait.rotate).toBe(true);
    // long edge (height) along the slot's width
    const s = Math.min(2379 / 2526, 1652 / 1785);
    expect(portrait.height).toBeCloseTo(2526 * s, 6);
    expect(portrait.width).toBeCloseTo(1785 * s, 6);
    expect([portrait.cx, portrait.cy]).toEqual([2515 + 2379 / 2, 1788 + 1652 / 2]);
    expect(fitIntoQuadSlot(slot, 1000, 1000).rotate).toBe(false);
    expect(fitIntoQuadSlot(slot, 2526, 1785).rotate).toBe(false);
  });

  it('pages of ready records run end to end in queue order', () => {
    const pdf = { previewStatus: 'ready', pages: ['p1', 'p2', 'p3'] };
    const image = { previewStatus: 'ready', pages: ['img'] };
    const failed = { previewStatus: 'failed', pages: [] };
    const pending = { previewStatus: 'pending', pages: ['never'] };
    const pages = collectPreviewPages([pdf, failed, pending, image]);
    expect(pages).toEqual(['p1', 'p2', 'p3', 'img']);
    expect(groupPages(pages, 2)).toEqual([['p1', 'p2'], ['p3', 'img']]);
    expect(groupPages(['a', 'b', 'c', 'd', 'e'], 4)).toEqual([['a', 'b', 'c', 'd'], ['e']]);
    expect(groupPages([], 2)).toEqual([]);
  });
});

describe('composed sheets', () => {
  it('"dual": slots at (68, 68) and (68, 2574), 3372 × 2320, the divider at y 2481', async () => {
    const pages = [pageImage(3372, 2320), pageImage(3372, 2320, { color: RED })];
    const sheets = await composeSheets(pages, 'dual', CONSTANTS, true);
    expect(sheets.map((s) => [s.orientation, s.ownsSrc])).toEqual([['portrait', true]]);
    const first = await sheetPixels(sheets[0].src);
    expect([first.width, first.height]).toEqual([3508, 4961]);
    expectColor(first, 67, 67, WHITE);
    expectColor(first, 68, 68, BLUE);
    expectColor(first, 3439, 2387, BLUE);
    expectColor(first, 3440, 2388, WHITE);
    expectColor(first, 68, 2573, WHITE);
    expectColor(first, 68, 2574, RED);
    expectColor(first, 3439, 4893, RED);
    expectColor(first, 3440, 4894, WHITE);
    // the divider: 6 px centred on 2481, from x 68 to 3440
    for (const y of [2478, 2481, 2483]) expectColor(first, 1000, y, DIVIDER);
    for (const y of [2476, 2486]) expectColor(first, 1000, y, WHITE);
    expectColor(first, 66, 2481, WHITE);
    expectColor(first, 3442, 2481, WHITE);
    URL.revokeObjectURL(sheets[0].src);
  }, 60_000);

  it('"quad": slots at (68, 68), (2515, 68), (68, 1788), (2515, 1788); a short last sheet keeps the cross', async () => {
    const pages = Array.from({ length: 5 }, () => pageImage(2379, 1652));
    const sheets = await composeSheets(pages, 'quad', CONSTANTS, true);
    expect(sheets.map((s) => s.orientation)).toEqual(['landscape', 'landscape']);
    const first = await sheetPixels(sheets[0].src);
    expect([first.width, first.height]).toEqual([4961, 3508]);
    for (const [x, y] of [[68, 68], [2515, 68], [68, 1788], [2515, 1788]]) {
      expectColor(first, x, y, BLUE);
      expectColor(first, x - 1, y - 1, WHITE);
      expectColor(first, x + 2378, y + 1651, BLUE);
      expectColor(first, x + 2379, y + 1652, WHITE);
    }
    expectColor(first, 2481, 500, DIVIDER);
    expectColor(first, 500, 1754, DIVIDER);
    const second = await sheetPixels(sheets[1].src);
    expectColor(second, 1000, 1000, BLUE);
    expectColor(second, 3500, 1000, WHITE);
    expectColor(second, 1000, 2500, WHITE);
    expectColor(second, 2481, 2500, DIVIDER);
    expectColor(second, 4000, 1754, DIVIDER);
    expectColor(second, 2481, 1754, DIVIDER);
    for (const sheet of sheets) URL.revokeObjectURL(sheet.src);
  }, 60_000);

  it('"quad": a portrait page is turned a quarter clockwise, its top edge to the right', async () => {
    // Exactly the turned slot's size, with a red band along its top edge.
    const sheets = await composeSheets([pageImage(1652, 2379, { topBand: 100 })], 'quad', CONSTANTS, true);
    const sheet = await sheetPixels(sheets[0].src);
    const middle = 68 + 826;
    expectColor(sheet, 68 + 2379 - 50, middle, RED); // right edge of the slot
    expectColor(sheet, 68 + 50, middle, BLUE); // left edge
    expectColor(sheet, 68 + 1190, 68 + 20, BLUE); // top edge
    URL.revokeObjectURL(sheets[0].src);
  }, 60_000);

  it('"dual" with one portrait page: unturned, fitted to the slot height, bottom slot white, divider drawn', async () => {
    const sheets = await composeSheets([pageImage(1000, 1414, { topBand: 40 })], 'dual', CONSTANTS, true);
    expect(sheets).toHaveLength(1);
    const sheet = await sheetPixels(sheets[0].src);
    // centred across: the red band lies along the top of the slot
    expectColor(sheet, 1754, 75, RED);
    expectColor(sheet, 1754, 2300, BLUE);
    expectColor(sheet, 500, 1200, WHITE);
    expectColor(sheet, 1754, 3500, WHITE);
    expectColor(sheet, 1000, 2481, DIVIDER);
    URL.revokeObjectURL(sheets[0].src);
  }, 60_000);

  it('"single" reuses the page images and owns nothing', async () => {
    const pages = [pageImage(10, 10), pageImage(20, 10)];
    const sheets = await composeSheets(pages, 'single', CONSTANTS, true);
    expect(sheets).toEqual(pages.map((page) => ({ src: page.src, orientation: 'portrait', ownsSrc: false })));
  });

  it('a page that cannot be loaded fails the composition and releases the sheets made before', async () => {
    const created = [];
    const createObjectURL = URL.createObjectURL;
    const spy = vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => {
      const url = createObjectURL(blob);
      created.push(url);
      return url;
    });
    const broken = pageImage(10, 10);
    URL.revokeObjectURL(broken.src);
    const pages = [pageImage(100, 100), pageImage(100, 100), broken];
    created.length = 0;
    await expect(composeSheets(pages, 'dual', CONSTANTS, true)).rejects.toThrow('加载预览图片失败');
    spy.mockRestore();
    expect(created).toHaveLength(1);
    expect(isLive(created[0])).toBe(false);
  }, 60_000);
});

describe('rebuilding the preview', () => {
  function service(files, layoutMode = 'dual') {
    const state = { files, layoutMode, showDivider: true, previewPages: [], previewZoom: 1 };
    let renders = 0;
    const services = { renderAll: () => { renders += 1; } };
    const preview = createPreviewService({ state, elements: {}, constants: CONSTANTS, services });
    services.preview = preview;
    return { state, preview, renders: () => renders };
  }
  const record = (pages) => ({ previewStatus: 'ready', pages });

  afterEach(() => vi.restoreAllMocks());

  it('requests in one turn of the task loop cost one composition', async () => {
    const { preview, state, renders } = service([record([pageImage(50, 50)])], 'single');
    preview.scheduleRebuild();
    preview.scheduleRebuild();
    preview.scheduleRebuild();
    await vi.waitFor(() => expect(renders()).toBe(1), { timeout: 20_000 });
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(renders()).toBe(1);
    expect(state.previewPages).toHaveLength(1);
  }, 30_000);

  it('a new layout replaces every sheet and releases the old composed images, never the invoice pages', async () => {
    const pages = [pageImage(50, 50), pageImage(50, 50)];
    const { preview, state } = service([record(pages)]);
    await preview.rebuildPreview();
    const dual = state.previewPages;
    expect(dual).toHaveLength(1);
    state.layoutMode = 'single';
    await preview.rebuildPreview();
    expect(dual.every((sheet) => !isLive(sheet.src))).toBe(true);
    expect(state.previewPages.map((sheet) => sheet.src)).toEqual(pages.map((page) => page.src));
    state.layoutMode = 'quad';
    await preview.rebuildPreview();
    expect(state.previewPages.map((sheet) => sheet.orientation)).toEqual(['landscape']);
    expect(pages.every((page) => isLive(page.src))).toBe(true);
  }, 60_000);

  it('with overlapping rebuilds the latest request stays and the other sheets are released', async () => {
    const created = [];
    const createObjectURL = URL.createObjectURL;
    vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => {
      const url = createObjectURL(blob);
      created.push(url);
      return url;
    });
    const pages = Array.from({ length: 2 }, () => pageImage(60, 60));
    const { preview, state } = service([record(pages)], 'dual');
    created.length = 0;
    const slow = preview.rebuildPreview(); // composes a sheet
    state.layoutMode = 'single';
    const fast = preview.rebuildPreview(); // finishes first, without a canvas
    await Promise.all([slow, fast]);
    expect(state.previewPages.every((sheet) => sheet.ownsSrc === false)).toBe(true);
    expect(created.length).toBeGreaterThan(0);
    expect(created.every((url) => !isLive(url))).toBe(true);
  }, 60_000);

  it('a rebuild still composing when the list is cleared installs nothing', async () => {
    const { preview, state, renders } = service([record([pageImage(60, 60)])]);
    const running = preview.rebuildPreview();
    state.files = [];
    state.previewPages = []; // what clearing the workspace does
    const cleared = state.previewPages;
    await running;
    expect(state.previewPages).toBe(cleared);
    expect(renders()).toBe(0);
  }, 30_000);

  it('a failed rebuild leaves the shown sheets as they were', async () => {
    const broken = pageImage(10, 10);
    const { preview, state, renders } = service([record([pageImage(40, 40)])], 'single');
    await preview.rebuildPreview();
    const shown = state.previewPages;
    URL.revokeObjectURL(broken.src);
    state.files.push(record([broken]));
    state.layoutMode = 'dual';
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await preview.rebuildPreview();
    expect(state.previewPages).toBe(shown);
    expect(isLive(shown[0].src)).toBe(true);
    expect(renders()).toBe(1);
  }, 30_000);

  it('no ready invoice gives no sheets', async () => {
    const { preview, state, renders } = service([{ previewStatus: 'failed', pages: [] }]);
    await preview.rebuildPreview();
    expect(state.previewPages).toEqual([]);
    expect(renders()).toBe(1);
  });
});
