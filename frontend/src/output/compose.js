// Sheet geometry: where every invoice page lies on its sheet. The preview, the print document
// and the merged PDF are all drawn from these numbers; nothing else knows a slot position.
//
// Units are sheet pixels: a portrait A4 sheet is COMPOSE_PAGE_WIDTH × COMPOSE_PAGE_HEIGHT (A4 at
// about 424 dots per inch), a landscape one the other way round, and an A5 sheet (always landscape)
// is as wide as a portrait A4 one and 148 mm high. The "dual" slots are laid out in units of an A4
// page of 2480 × 3508 and scaled by COMPOSE_SCALE; the "quad" slots are worked out on the landscape
// sheet itself.

import { formatThousands, quarterTurns } from '../workspace/utils.js';

export const DIVIDER_COLOR = '#d0d5dd';

// Nearest whole number, halves upwards (2378.5 → 2379).
const roundHalfUp = (value) => Math.floor(value + 0.5);

export function normalizeLayoutMode(mode) {
  return mode === 'single' || mode === 'quad' || mode === 'paste' ? mode : 'dual';
}

export function normalizePaper(paper) {
  return paper === 'a5' ? 'a5' : 'a4';
}

// The kinds a list is laid out by, each with a layout of its own.
export const CATEGORIES = ['发票', '火车票', '机票', '通行费', '其他'];

// A record's kind: what its printed title says when that was read, else what its QR code's type
// says (51 a railway ticket, 61 an air itinerary, any other an invoice). A record nothing was read
// of stays with the invoices, where it stood before kinds were laid out apart.
export function recordCategory(record) {
  if (CATEGORIES.includes(record?.category)) return record.category;
  const type = String(record?.invoiceType ?? '').trim();
  if (type === '51') return '火车票';
  if (type === '61') return '机票';
  return '发票';
}

// The categories that `pages` hold, in the order they first appear.
export function pageCategories(pages) {
  return [...new Set((Array.isArray(pages) ? pages : []).map((page) => page?.category ?? '发票'))];
}

// A cut line's dashes: 3 mm drawn, 2 mm left out, in sheet pixels.
const PIXELS_PER_MM = (constants) => constants.COMPOSE_PAGE_WIDTH / 210;
export function cutLineDash(constants) {
  const mm = PIXELS_PER_MM(constants);
  return [roundHalfUp(3 * mm), roundHalfUp(2 * mm)];
}

// The empty sheet of a layout on its paper: its size, slots ({x, y, w, h}) and divider lines
// ([x1, y1, x2, y2]). A "single" sheet has one slot, the whole paper, and no dividers. A5 paper
// takes "single" only, landscape. A paste sheet ("paste", A4 portrait) holds `pastePerSheet` (1 or
// 2) slots between its binding margin and its signature strip; its dividers are the margin's line,
// the strip's line and the line to sign on.
export function sheetGeometry(layoutMode, constants, paper = 'a4', pastePerSheet = 2) {
  const scale = constants.COMPOSE_SCALE;
  const px = (units) => roundHalfUp(units * scale);
  const dividerWidth = Math.max(4, roundHalfUp(4 * scale));
  if (normalizePaper(paper) === 'a5') {
    const width = constants.COMPOSE_PAGE_WIDTH;
    const height = roundHalfUp(148 * PIXELS_PER_MM(constants));
    return {
      mode: 'a5', paper: 'a5', orientation: 'landscape', perSheet: 1, width, height, slots: [{ x: 0, y: 0, w: width, h: height }], dividers: [], dividerWidth,
    };
  }
  const mode = normalizeLayoutMode(layoutMode);
  if (mode === 'paste') return pasteGeometry(constants, pastePerSheet, dividerWidth);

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
      paper: 'a4',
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
    return { mode, paper: 'a4', orientation: 'portrait', perSheet: 1, width, height, slots: [{ x: 0, y: 0, w: width, h: height }], dividers: [], dividerWidth };
  }
  return {
    mode,
    paper: 'a4',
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

// The paste sheet (粘贴单) in millimetres on A4 portrait: a 20 mm binding margin ruled off at the
// top, the signature strip ruled off 20 mm above the bottom, the invoices 10 mm from the sides.
export const PASTE = {
  margin: 20, side: 10, top: 24, bottom: 273, gap: 6, strip: 277, baseline: 288, signFrom: 150,
};

function pasteGeometry(constants, perSheet, dividerWidth) {
  const mm = PIXELS_PER_MM(constants);
  const at = (value) => roundHalfUp(value * mm);
  const count = perSheet === 1 ? 1 : 2;
  const left = at(PASTE.side);
  const right = at(210 - PASTE.side);
  const w = right - left;
  const h = count === 1 ? at(PASTE.bottom) - at(PASTE.top) : at((PASTE.bottom - PASTE.top - PASTE.gap) / 2);
  const slots = [{ x: left, y: at(PASTE.top), w, h }];
  if (count === 2) slots.push({ x: left, y: at(PASTE.bottom) - h, w, h });
  return {
    mode: 'paste',
    paper: 'a4',
    orientation: 'portrait',
    perSheet: count,
    width: constants.COMPOSE_PAGE_WIDTH,
    height: constants.COMPOSE_PAGE_HEIGHT,
    slots,
    dividers: [
      [left, at(PASTE.margin), right, at(PASTE.margin)],
      [left, at(PASTE.strip), right, at(PASTE.strip)],
      [at(PASTE.signFrom + 16), at(PASTE.baseline + 1), right, at(PASTE.baseline + 1)],
    ],
    dividerWidth,
  };
}

// A paste sheet's words, in sheet pixels: the user's text in the binding margin, and the strip
// filled from the sheet's invoices: 张数 counts each invoice once (its pages and copies on this
// sheet together), 金额 sums their amounts (`page.amount`, the total with tax where known).
export function pasteTexts(pages, marginText, constants) {
  const mm = PIXELS_PER_MM(constants);
  const pt = constants.COMPOSE_PAGE_WIDTH / A4_POINTS.width;
  const amounts = new Map();
  for (const page of pages) {
    const key = page?.recordId || page?.fileId || page?.key;
    if (!amounts.has(key)) amounts.set(key, typeof page?.amount === 'number' && Number.isFinite(page.amount) ? page.amount : 0);
  }
  const sum = Math.round([...amounts.values()].reduce((a, b) => a + b, 0) * 100) / 100;
  const text = (x, y, size, words, align = 'left') => ({
    x: roundHalfUp(x * mm), y: roundHalfUp(y * mm), size: Math.round(size * pt * 100) / 100, text: words, align,
  });
  const texts = [];
  const margin = String(marginText ?? '').trim();
  if (margin) texts.push(text(105, PASTE.margin - 7, 12, margin, 'center'));
  texts.push(text(PASTE.side, PASTE.baseline, 10, `张数：${amounts.size} 张`));
  texts.push(text(62, PASTE.baseline, 10, `金额：${formatThousands(sum.toFixed(2))} 元`));
  texts.push(text(PASTE.signFrom, PASTE.baseline, 10, '报销人：'));
  return texts;
}

// The margin's text as it fits: at most this many characters.
export const PASTE_TEXT_MAX = 30;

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

// A5: a page of known paper size (a PDF's, in points) at its own size, centred; scaled down only
// when larger than the paper. A picture has no paper size and is fitted to the paper.
function fitOneToOne(slot, pageWidth, pageHeight, page, constants) {
  const fit = fitIntoSlot(slot, pageWidth, pageHeight);
  if (page?.kind !== 'pdf') return fit;
  const pixelsPerPoint = constants.COMPOSE_PAGE_WIDTH / A4_POINTS.width;
  const w = pageWidth * pixelsPerPoint;
  const h = pageHeight * pixelsPerPoint;
  if (w > slot.w || h > slot.h) return fit;
  return { x: slot.x + (slot.w - w) / 2, y: slot.y + (slot.h - h) / 2, w, h, turn: 0 };
}

export function groupPages(pages, perSheet) {
  const groups = [];
  for (let i = 0; i < pages.length; i += perSheet) groups.push(pages.slice(i, i + perSheet));
  return groups;
}

// A paste sheet holding one invoice has it right under the binding margin.
function fitUnderMargin(slot, pageWidth, pageHeight, page, constants, perSheet) {
  return perSheet === 1 ? fitOntoPaper(slot, pageWidth, pageHeight) : fitIntoSlot(slot, pageWidth, pageHeight);
}

const FIT = { single: fitOntoPaper, dual: fitIntoSlot, quad: fitIntoQuadSlot, a5: fitOneToOne, paste: fitUnderMargin };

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
// proportions count, but on A5 a PDF page's points give its size), the quarter turns clockwise
// beyond that which show it upright (`turns`) and its kind (`category`). Every sheet: { paper,
// orientation, width, height, slots: [{ page, x, y, w, h, turn }], dividers, dividerWidth,
// dividerDash }, `turn` being the quarter turns clockwise (0–3) the drawn page is given in all (its
// own, and the layout's for "quad") and the box what the page covers once turned.
//
// `layoutMode` is the layout of every kind that `options.layouts` ({ category: mode }) does not
// name. The kinds are laid out one after the other, in the order they first appear, each on sheets
// of its own; within a kind the pages keep their order. On A5 paper every kind is "single".
// `options.cutLines` draws the dividers dashed. `options.paste` ({ perSheet: 1 or 2, text }) sets
// the paste sheets: invoices to the sheet and the binding margin's text; a paste sheet's words are
// its `texts` ({ x, y baseline, size, text, align }), and its lines are never cut lines.
export function planSheets(layoutMode, pages, constants, options = {}) {
  const paper = normalizePaper(options.paper);
  const layouts = options.layouts && typeof options.layouts === 'object' ? options.layouts : {};
  const dash = options.cutLines ? cutLineDash(constants) : null;
  const paste = options.paste && typeof options.paste === 'object' ? options.paste : {};
  const pastePerSheet = Number(paste.perSheet) === 1 ? 1 : 2;
  const run = Array.isArray(pages) ? pages : [];
  return pageCategories(run).flatMap((category) => {
    const geometry = sheetGeometry(layouts[category] ?? layoutMode, constants, paper, pastePerSheet);
    const fit = FIT[geometry.mode];
    const pasted = geometry.mode === 'paste';
    const ofCategory = run.filter((page) => (page?.category ?? '发票') === category);
    return groupPages(ofCategory, geometry.perSheet).map((group) => ({
      paper: geometry.paper,
      orientation: geometry.orientation,
      width: geometry.width,
      height: geometry.height,
      slots: group.map((page, i) => {
        const size = uprightSize(page);
        const box = fit(geometry.slots[i], size.width, size.height, page, constants, geometry.perSheet);
        return { page, ...box, turn: quarterTurns(quarterTurns(page?.turns) + box.turn) };
      }),
      dividers: geometry.dividers.map((line) => line.slice()),
      dividerWidth: geometry.dividerWidth,
      dividerDash: dash && !pasted && geometry.dividers.length > 0 ? dash.slice() : null,
      ...(pasted ? { kind: 'paste', texts: pasteTexts(group, String(paste.text ?? '').slice(0, PASTE_TEXT_MAX), constants) } : {}),
    }));
  });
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
  const dash = Array.isArray(page.dividerDash) && page.dividerDash.length === 2
    && page.dividerDash.every((v) => finite(v) && v > 0) ? page.dividerDash.slice() : null;
  return {
    paper: normalizePaper(page.paper),
    orientation: page.orientation === 'landscape' ? 'landscape' : 'portrait',
    width: page.width,
    height: page.height,
    slots: page.slots.map((slot) => ({ ...slot, turn: slotTurn(slot.turn) })),
    dividers: page.dividers,
    dividerWidth: finite(page.dividerWidth) ? page.dividerWidth : 0,
    dividerDash: dash,
    // Words the program draws itself (the summary sheet): { x, y (baseline), size, text, align }.
    texts: Array.isArray(page.texts) ? page.texts : [],
  };
}
