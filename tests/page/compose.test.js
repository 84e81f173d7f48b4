// @vitest-environment happy-dom
// Sheet geometry: the slots of each layout, the fitting and turning rules, the sheets a run of
// pages gives, the preview's rebuild and the size of its page images.
import { describe, expect, it, vi } from 'vitest';
import { CONSTANTS } from '../../frontend/src/workspace/constants.js';
import { sheetContentHtml } from '../../frontend/src/output/sheet-markup.js';
import {
  collectPreviewPages,
  createPreviewService,
  fitIntoQuadSlot,
  fitIntoSlot,
  groupPages,
  planSheets,
  previewImageEdge,
  sheetGeometry,
} from '../../frontend/src/output/preview.js';

const A4 = { pageWidth: 595.28, pageHeight: 841.89 };
const INVOICE = { pageWidth: 684, pageHeight: 396 }; // an electronic invoice: 241 × 140 mm
const page = (name, size = INVOICE) => ({ key: `${name}:1`, fileName: `${name}.pdf`, pageNo: 1, ...size });

const boxOf = (slot) => [slot.x, slot.y, slot.w, slot.h].map((v) => Math.round(v * 100) / 100);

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

  it('"single" is a portrait paper with one slot, the whole sheet; any unknown mode lays out as "dual"', () => {
    expect(sheetGeometry('single', CONSTANTS)).toMatchObject({ orientation: 'portrait', perSheet: 1, slots: [{ x: 0, y: 0, w: 3508, h: 4961 }], dividers: [] });
    expect(sheetGeometry('triple', CONSTANTS).mode).toBe('dual');
    expect(sheetGeometry(undefined, CONSTANTS).mode).toBe('dual');
  });

  it('fitting rule A scales to the slot, enlarging small pages, and centres', () => {
    const slot = { x: 68, y: 68, w: 3372, h: 2320 };
    // A portrait page in "dual" is fitted to the slot's height and centred across.
    const portrait = fitIntoSlot(slot, 1000, 1414);
    expect(portrait.h).toBeCloseTo(2320, 6);
    expect(portrait.w).toBeCloseTo((1000 * 2320) / 1414, 6);
    expect(portrait.x).toBeCloseTo(68 + (3372 - portrait.w) / 2, 6);
    expect(portrait.y).toBeCloseTo(68, 6);
    expect(portrait.turn).toBe(0);
    const small = fitIntoSlot(slot, 100, 50);
    expect(boxOf(small)).toEqual([68, 68 + (2320 - 1686) / 2, 3372, 1686]);
  });

  it('fitting rule B turns portrait pages only; the box is what the turned page covers', () => {
    const slot = { x: 2515, y: 1788, w: 2379, h: 1652 };
    const portrait = fitIntoQuadSlot(slot, 1785, 2526);
    expect(portrait.turn).toBe(1);
    // long edge (height) along the slot's width, centred in the slot
    const s = Math.min(2379 / 2526, 1652 / 1785);
    expect(portrait.w).toBeCloseTo(2526 * s, 6);
    expect(portrait.h).toBeCloseTo(1785 * s, 6);
    expect(portrait.x + portrait.w / 2).toBeCloseTo(2515 + 2379 / 2, 6);
    expect(portrait.y + portrait.h / 2).toBeCloseTo(1788 + 1652 / 2, 6);
    expect(fitIntoQuadSlot(slot, 1000, 1000).turn).toBe(0);
    expect(fitIntoQuadSlot(slot, 2526, 1785).turn).toBe(0);
  });

  it('pages of ready records run end to end in queue order, each with its record\'s file id', () => {
    const pdf = { previewStatus: 'ready', fileId: 'f1', pages: [{ key: 'p1' }, { key: 'p2' }, { key: 'p3' }] };
    const image = { previewStatus: 'ready', fileId: 'f2', pages: [{ key: 'img' }] };
    const failed = { previewStatus: 'failed', fileId: 'f3', pages: [] };
    const pending = { previewStatus: 'pending', fileId: 'f4', pages: [{ key: 'never' }] };
    const pages = collectPreviewPages([pdf, failed, pending, image]);
    expect(pages.map((p) => [p.key, p.fileId])).toEqual([['p1', 'f1'], ['p2', 'f1'], ['p3', 'f1'], ['img', 'f2']]);
    expect(groupPages(['a', 'b', 'c', 'd', 'e'], 4)).toEqual([['a', 'b', 'c', 'd'], ['e']]);
    expect(groupPages([], 2)).toEqual([]);
  });
});

describe('planned sheets', () => {
  it('"dual" with a 3-page PDF and an image: pages 1 and 2, then page 3 above the image; the divider on both', () => {
    const pages = [page('a'), page('b'), page('c'), page('img', { pageWidth: 800, pageHeight: 1200 })];
    const sheets = planSheets('dual', pages, CONSTANTS);
    expect(sheets).toHaveLength(2);
    expect(sheets.map((sheet) => sheet.slots.map((slot) => slot.page.key))).toEqual([['a:1', 'b:1'], ['c:1', 'img:1']]);
    for (const sheet of sheets) {
      expect(sheet).toMatchObject({ orientation: 'portrait', width: 3508, height: 4961, dividers: [[68, 2481, 3440, 2481]], dividerWidth: 6 });
    }
    // a landscape invoice fills the slot's width; the portrait image its height, centred across, unturned
    const s = 3372 / 684;
    expect(boxOf(sheets[0].slots[0])).toEqual(boxOf({ x: 68, y: 68 + (2320 - 396 * s) / 2, w: 3372, h: 396 * s }));
    const image = sheets[1].slots[1];
    expect(image.turn).toBe(0);
    expect(boxOf(image)).toEqual(boxOf({ x: 68 + (3372 - 2320 * (800 / 1200)) / 2, y: 2574, w: 2320 * (800 / 1200), h: 2320 }));
  });

  it('"dual" with one page: the top slot only, the divider still drawn', () => {
    const [sheet] = planSheets('dual', [page('a')], CONSTANTS);
    expect(sheet.slots).toHaveLength(1);
    expect(sheet.slots[0].y).toBeLessThan(2481);
    expect(sheet.dividers).toHaveLength(1);
  });

  it('"quad" with five pages: two landscape sheets, the second with the top-left page and the full cross', () => {
    const sheets = planSheets('quad', [page('a', A4), page('b'), page('c'), page('d'), page('e')], CONSTANTS);
    expect(sheets.map((sheet) => [sheet.orientation, sheet.slots.length, sheet.dividers.length])).toEqual([['landscape', 4, 2], ['landscape', 1, 2]]);
    // the A4 portrait page is turned, its box centred in the top-left slot
    const turned = sheets[0].slots[0];
    expect(turned.turn).toBe(1);
    expect(turned.x + turned.w / 2).toBeCloseTo(68 + 2379 / 2, 6);
    expect(turned.w / turned.h).toBeCloseTo(841.89 / 595.28, 6);
    expect(sheets[0].slots.slice(1).every((slot) => slot.turn === 0)).toBe(true);
    expect(boxOf(sheets[1].slots[0]).slice(0, 1)).toEqual([68]);
  });

  it('"single": one portrait sheet per page, as wide as the paper at its top; a taller page fits the height, centred', () => {
    const sheets = planSheets('single', [page('wide'), page('a4', A4), page('tall', { pageWidth: 100, pageHeight: 300 })], CONSTANTS);
    expect(sheets.map((sheet) => [sheet.orientation, sheet.slots.length, sheet.dividers.length])).toEqual([['portrait', 1, 0], ['portrait', 1, 0], ['portrait', 1, 0]]);
    expect(boxOf(sheets[0].slots[0])).toEqual(boxOf({ x: 0, y: 0, w: 3508, h: 3508 * (396 / 684) }));
    expect(boxOf(sheets[1].slots[0])).toEqual([0, 0, 3508, 4961].map((v) => expect.closeTo(v, 0)));
    expect(boxOf(sheets[2].slots[0])).toEqual(boxOf({ x: (3508 - 4961 / 3) / 2, y: 0, w: 4961 / 3, h: 4961 }));
  });

  // A page shown upright is laid out at its turned size; the slot's turn is its own turns and, in
  // "quad", the layout's quarter for a page upright in portrait. Ratios are the box's w / h.
  const WIDE = 684 / 396;
  const TALL = 396 / 684;
  const A4_ACROSS = 841.89 / 595.28;
  it.each([
    ['dual', INVOICE, 0, 0, WIDE],
    ['dual', INVOICE, 1, 1, TALL],
    ['dual', INVOICE, 2, 2, WIDE],
    ['dual', INVOICE, 3, 3, TALL],
    ['single', INVOICE, 3, 3, TALL],
    ['quad', INVOICE, 0, 0, WIDE],
    // upright it is portrait: the layout turns it a quarter more, and it lies across the slot again
    ['quad', INVOICE, 1, 2, WIDE],
    ['quad', INVOICE, 2, 2, WIDE],
    ['quad', INVOICE, 3, 0, WIDE],
    // an A4 scan lying on its side: upright it is landscape, and the layout leaves it so
    ['quad', A4, 1, 1, A4_ACROSS],
    ['quad', A4, 2, 3, A4_ACROSS],
  ])('"%s", a page of %o with turns %i: the slot turns it %i, its box of ratio %d', (mode, size, turns, turn, ratio) => {
    const [sheet] = planSheets(mode, [{ ...page('turned', size), turns }], CONSTANTS);
    const [slot] = sheet.slots;
    expect(slot.turn).toBe(turn);
    expect(slot.w / slot.h).toBeCloseTo(ratio, 6);
    const geometry = sheetGeometry(mode, CONSTANTS).slots[0];
    // fitted to the slot on one side at least, within it on both
    expect(Math.max(slot.w / geometry.w, slot.h / geometry.h)).toBeCloseTo(1, 6);
  });

  // The preview lays the page's image out unturned about the box's centre and turns it there: a
  // sideways turn swaps the image's width and height.
  it.each([[0, '', 40, 20], [1, 'rotate(90deg)', 20, 40], [2, 'rotate(180deg)', 40, 20], [3, 'rotate(270deg)', 20, 40]])(
    'the preview shows a slot turned %i with %s',
    (turn, transform, width, height) => {
      const sheet = { width: 100, height: 100, dividers: [], dividerWidth: 0, slots: [{ page: { key: 'k:1' }, x: 10, y: 20, w: 40, h: 20, turn }] };
      const holder = document.createElement('div');
      holder.innerHTML = sheetContentHtml(sheet);
      const { style } = holder.querySelector('img');
      expect(style.transform).toBe(transform);
      expect([style.width, style.height]).toEqual([`${width}%`, `${height}%`]);
      // centred on the box's centre (30, 30) either way
      expect([parseFloat(style.left) + width / 2, parseFloat(style.top) + height / 2]).toEqual([30, 30]);
    },
  );

  it('a page of unknown size is laid out as A4 rather than dropped', () => {
    const [sheet] = planSheets('dual', [{ src: 'blob:x' }], CONSTANTS);
    expect(sheet.slots[0].h).toBeCloseTo(2320, 6);
    expect(sheet.slots[0].w / sheet.slots[0].h).toBeCloseTo(595.28 / 841.89, 6);
  });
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
  const record = (pages) => ({ previewStatus: 'ready', fileId: 'f', pages });

  it('requests in one turn of the task loop cost one rebuild', async () => {
    const { preview, state, renders } = service([record([page('a')])], 'single');
    vi.useFakeTimers();
    try {
      preview.scheduleRebuild();
      preview.scheduleRebuild();
      preview.scheduleRebuild();
      expect(renders()).toBe(0);
      await vi.runAllTimersAsync();
    } finally {
      vi.useRealTimers();
    }
    expect(renders()).toBe(1);
    expect(state.previewPages).toHaveLength(1);
  });

  it('a new layout replaces every sheet with the same pages', async () => {
    const pages = [page('a'), page('b')];
    const { preview, state } = service([record(pages)]);
    await preview.rebuildPreview();
    expect(state.previewPages).toHaveLength(1);
    state.layoutMode = 'single';
    await preview.rebuildPreview();
    expect(state.previewPages.map((sheet) => sheet.slots[0].page.key)).toEqual(pages.map((p) => p.key));
    state.layoutMode = 'quad';
    await preview.rebuildPreview();
    expect(state.previewPages.map((sheet) => sheet.orientation)).toEqual(['landscape']);
  });

  it('no ready invoice gives no sheets', async () => {
    const { preview, state, renders } = service([{ previewStatus: 'failed', pages: [] }]);
    await preview.rebuildPreview();
    expect(state.previewPages).toEqual([]);
    expect(renders()).toBe(1);
  });
});

describe('the size of the preview\'s page images', () => {
  it.each([
    ['the design paper at 250 %', 591, 1, 1478],
    ['on a screen of pixel ratio 2', 591, 2, 2955],
    ['at ratio 1.25', 591, 1.25, 1847],
    ['a window scaled very small: never under 512', 100, 1, 512],
    ['a ratio of 4: never over 4096', 591, 4, 4096],
    ['no ratio known counts as 1', 591, undefined, 1478],
    ['a paper not laid out yet', 0, 1, 512],
  ])('%s', (_, paperEdge, ratio, edge) => {
    expect(previewImageEdge(paperEdge, CONSTANTS.PREVIEW_MAX_ZOOM, ratio)).toBe(edge);
  });
});
