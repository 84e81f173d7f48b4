// Sheet geometry: where every invoice page lies on its A4 sheet. The preview, the print document
// and the merged PDF are all drawn from these numbers; nothing else knows a slot position.
//
// Units are sheet pixels: a portrait sheet is COMPOSE_PAGE_WIDTH × COMPOSE_PAGE_HEIGHT (A4 at
// about 424 dots per inch), a landscape one the other way round. The "dual" slots are laid out in
// units of an A4 page of 2480 × 3508 and scaled by COMPOSE_SCALE; the "quad" slots are worked out
// on the landscape sheet itself.

import { quarterTurns } from '../workspace/utils.js';

export const DIVIDER_COLOR = '#d0d5dd';

// Nearest whole number, halves upwards (2378.5 → 2379).
const roundHalfUp = (value) => Math.floor(value + 0.5);

export function normalizeLayoutMode(mode) {
  return mode === 'single' || mode === 'quad' ? mode : 'dual';
}

// The empty sheet of a layout: its size, slots ({x, y, w, h}) and divider lines ([x1, y1, x2, y2]).
// A "single" sheet has one slot, the whole paper, and no dividers.
export function sheetGeometry(layoutMode, constants) {
  const scale = constants.COMPOSE_SCALE;
  const px = (units) => roundHalfUp(units * scale);
  const dividerWidth = Math.max(4, roundHalfUp(4 * scale));
  const mode = normalizeLayoutMode(layoutMode);

  if (mode === 'quad') {
    const width = constants.COMPOSE_LANDSCAPE_PAGE_WIDTH;
    const height = constants.COMPOSE_LANDSCAPE_PAGE_HEIGHT;
    const margin = px(48);
    const gap = margin;
    const w = roundHalfUp((width - 2 * margin - gap) / 2);
    const h = roundHalfUp((height - 2 * margin - gap) / 2);
    const right = margin + w + gap;
    const lower = margin + h + gap;
    return {
      mode,
      orientation: 'landscape',
      perSheet: 4,
      width,
      height,
      slots: [
        { x: margin, y: margin, w, h },
        { x: right, y: margin, w, h },
        { x: margin, y: lower, w, h },
        { x: right, y: lower, w, h },
      ],
      dividers: [
        [roundHalfUp(width / 2), margin, roundHalfUp(width / 2), height - margin],
        [margin, roundHalfUp(height / 2), width - margin, roundHalfUp(height / 2)],
      ],
      dividerWidth,
    };
  }
  const width = constants.COMPOSE_PAGE_WIDTH;
  const height = constants.COMPOSE_PAGE_HEIGHT;
  if (mode === 'single') {
    return { mode, orientation: 'portrait', perSheet: 1, width, height, slots: [{ x: 0, y: 0, w: width, h: height }], dividers: [], dividerWidth };
  }
  return {
    mode,
    orientation: 'portrait',
    perSheet: 2,
    width,
    height,
    slots: [
      { x: px(48), y: px(48), w: px(2384), h: px(1640) },
      { x: px(48), y: px(1820), w: px(2384), h: px(1640) },
    ],
    dividers: [[px(48), px(1754), px(2432), px(1754)]],
    dividerWidth,
  };
}

// Fitting rule A: scaled (up or down) to fit the slot, centred, never turned.
export function fitIntoSlot(slot, pageWidth, pageHeight) {
  const s = Math.min(slot.w / pageWidth, slot.h / pageHeight);
  const w = pageWidth * s;
  const h = pageHeight * s;
  return { x: slot.x + (slot.w - w) / 2, y: slot.y + (slot.h - h) / 2, w, h, turn: 0 };
}

// Fitting rule B ("quad"): a portrait page (narrower than tall) is turned a quarter clockwise so
// that its long edge runs along the slot's width and its top edge lies on the right. The box is
// what the turned page covers on the sheet.
export function fitIntoQuadSlot(slot, pageWidth, pageHeight) {
  if (!(pageWidth < pageHeight)) return fitIntoSlot(slot, pageWidth, pageHeight);
  const s = Math.min(slot.w / pageHeight, slot.h / pageWidth);
  const w = pageHeight * s;
  const h = pageWidth * s;
  return { x: slot.x + (slot.w - w) / 2, y: slot.y + (slot.h - h) / 2, w, h, turn: 1 };
}

// "single": the paper's width at its top, as a printer places a page; a page taller than A4 is
// fitted to the paper's height and centred across.
function fitOntoPaper(slot, pageWidth, pageHeight) {
  const fit = fitIntoSlot(slot, pageWidth, pageHeight);
  return { ...fit, y: slot.y };
}

export function groupPages(pages, perSheet) {
  const groups = [];
  for (let i = 0; i < pages.length; i += perSheet) groups.push(pages.slice(i, i + perSheet));
  return groups;
}

const FIT = { single: fitOntoPaper, dual: fitIntoSlot, quad: fitIntoQuadSlot };

// A slot's turn as the renderers take it: 0–3 quarter turns clockwise, anything else none.
export const slotTurn = (value) => (value === 1 || value === 2 || value === 3 ? value : 0);

// A page whose size is unknown is taken as A4 portrait rather than left out of its sheet.
const A4_POINTS = { width: 595.28, height: 841.89 };
function pageSize(page) {
  const width = Number(page?.pageWidth);
  const height = Number(page?.pageHeight);
  return width > 0 && height > 0 && Number.isFinite(width) && Number.isFinite(height) ? { width, height } : A4_POINTS;
}

// The page's size once shown upright (turned by its `turns`): the layout fits that.
export function uprightSize(page) {
  const { width, height } = pageSize(page);
  return quarterTurns(page?.turns) % 2 === 1 ? { width: height, height: width } : { width, height };
}

// The sheets for a run of pages, each page given with its own size (`pageWidth`, `pageHeight`:
// points for a PDF page as a viewer shows it, /Rotate applied, pixels for an image; only the
// proportions count) and the quarter turns clockwise beyond that which show it upright (`turns`). Every sheet: { orientation, width,
// height, slots: [{ page, x, y, w, h, turn }], dividers, dividerWidth }, `turn` being the quarter
// turns clockwise (0–3) the drawn page is given in all (its own, and the layout's for "quad") and
// the box what the page covers once turned.
export function planSheets(layoutMode, pages, constants) {
  const geometry = sheetGeometry(layoutMode, constants);
  const fit = FIT[geometry.mode];
  return groupPages(Array.isArray(pages) ? pages : [], geometry.perSheet).map((group) => ({
    orientation: geometry.orientation,
    width: geometry.width,
    height: geometry.height,
    slots: group.map((page, i) => {
      const size = uprightSize(page);
      const box = fit(geometry.slots[i], size.width, size.height);
      return { page, ...box, turn: quarterTurns(quarterTurns(page?.turns) + box.turn) };
    }),
    dividers: geometry.dividers.map((line) => line.slice()),
    dividerWidth: geometry.dividerWidth,
  }));
}

const finite = (value) => typeof value === 'number' && Number.isFinite(value);
const validBox = (slot) => slot && typeof slot === 'object' && finite(slot.x) && finite(slot.y)
  && finite(slot.w) && finite(slot.h) && slot.w > 0 && slot.h > 0;

// A sheet as printing and the merged PDF read it; anything that is not a sheet plan is refused.
export function normalizePreviewPage(page) {
  if (!page || typeof page !== 'object' || !Array.isArray(page.slots) || !Array.isArray(page.dividers)
    || !finite(page.width) || !finite(page.height) || page.width <= 0 || page.height <= 0
    || !page.slots.every(validBox)) {
    throw new Error('预览页面数据无效');
  }
  return {
    orientation: page.orientation === 'landscape' ? 'landscape' : 'portrait',
    width: page.width,
    height: page.height,
    slots: page.slots.map((slot) => ({ ...slot, turn: slotTurn(slot.turn) })),
    dividers: page.dividers,
    dividerWidth: finite(page.dividerWidth) ? page.dividerWidth : 0,
    // Words the program draws itself (the summary sheet): { x, y (baseline), size, text, align }.
    texts: Array.isArray(page.texts) ? page.texts : [],
  };
}
