// Sheet layout and drawing, shared by the page and its workers: plain functions of the constants
// and of a 2-D context, with no document or window in sight.

export const DIVIDER_COLOR = '#d0d5dd';

// Nearest whole number, halves upwards (2378.5 → 2379).
const roundHalfUp = (value) => Math.floor(value + 0.5);

export function normalizeLayoutMode(mode) {
  return mode === 'single' || mode === 'quad' ? mode : 'dual';
}

// Sheet size, slots ({x, y, w, h}) and divider lines ([x1, y1, x2, y2]) of a layout, in sheet
// pixels. "single" has no canvas of its own: each page is its own sheet.
export function sheetGeometry(layoutMode, constants) {
  const scale = constants.COMPOSE_SCALE;
  const px = (units) => roundHalfUp(units * scale);
  const dividerWidth = Math.max(4, roundHalfUp(4 * scale));
  const mode = normalizeLayoutMode(layoutMode);

  if (mode === 'single') {
    return { mode, orientation: 'portrait', perSheet: 1, slots: [], dividers: [], dividerWidth };
  }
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
  // "dual", laid out in units of an A4 page of 2480 × 3508.
  return {
    mode,
    orientation: 'portrait',
    perSheet: 2,
    width: constants.COMPOSE_PAGE_WIDTH,
    height: constants.COMPOSE_PAGE_HEIGHT,
    slots: [
      { x: px(48), y: px(48), w: px(2384), h: px(1640) },
      { x: px(48), y: px(1820), w: px(2384), h: px(1640) },
    ],
    dividers: [[px(48), px(1754), px(2432), px(1754)]],
    dividerWidth,
  };
}

// Fitting rule A: scale (up or down) to fit the slot, centred, never turned.
export function fitIntoSlot(slot, imageWidth, imageHeight) {
  const s = Math.min(slot.w / imageWidth, slot.h / imageHeight);
  const width = imageWidth * s;
  const height = imageHeight * s;
  return { x: slot.x + (slot.w - width) / 2, y: slot.y + (slot.h - height) / 2, width, height, rotate: false, scale: s };
}

// Fitting rule B ("quad"): a portrait image (narrower than tall) is turned a quarter clockwise so
// that its long edge runs along the slot's width and its top edge lies on the right. `x`, `y`,
// `width`, `height` give the image's own drawn size (before turning) and the turned box's centre
// is at (cx, cy).
export function fitIntoQuadSlot(slot, imageWidth, imageHeight) {
  if (!(imageWidth < imageHeight)) {
    const fit = fitIntoSlot(slot, imageWidth, imageHeight);
    return { ...fit, cx: fit.x + fit.width / 2, cy: fit.y + fit.height / 2 };
  }
  const s = Math.min(slot.w / imageHeight, slot.h / imageWidth);
  const width = imageWidth * s;
  const height = imageHeight * s;
  return {
    rotate: true,
    scale: s,
    cx: slot.x + slot.w / 2,
    cy: slot.y + slot.h / 2,
    width,
    height,
    // the turned box on the sheet
    box: { x: slot.x + (slot.w - height) / 2, y: slot.y + (slot.h - width) / 2, w: height, h: width },
  };
}

export function fitPage(mode, slot, imageWidth, imageHeight) {
  return mode === 'quad' ? fitIntoQuadSlot(slot, imageWidth, imageHeight) : fitIntoSlot(slot, imageWidth, imageHeight);
}

export function groupPages(pages, perSheet) {
  const groups = [];
  for (let i = 0; i < pages.length; i += perSheet) groups.push(pages.slice(i, i + perSheet));
  return groups;
}

export function fillSheet(context, geometry) {
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, geometry.width, geometry.height);
}

export function drawDividers(context, geometry) {
  context.save();
  context.strokeStyle = DIVIDER_COLOR;
  context.lineWidth = geometry.dividerWidth;
  context.beginPath();
  for (const [x1, y1, x2, y2] of geometry.dividers) {
    context.moveTo(x1, y1);
    context.lineTo(x2, y2);
  }
  context.stroke();
  context.restore();
}

// Draws a loaded page image into its slot. `quality` is the smoothing quality asked of the
// context: the page draws element images at "high"; the workers draw decoded bitmaps at the
// quality that gives the same pixels (see page-worker.js).
export function drawPageIntoSlot(context, image, imageWidth, imageHeight, slot, mode, quality = 'high') {
  context.save();
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = quality;
  const fit = fitPage(mode, slot, imageWidth, imageHeight);
  if (mode === 'quad') {
    context.translate(fit.cx, fit.cy);
    if (fit.rotate) context.rotate(Math.PI / 2);
    context.drawImage(image, -fit.width / 2, -fit.height / 2, fit.width, fit.height);
  } else {
    context.drawImage(image, fit.x, fit.y, fit.width, fit.height);
  }
  context.restore();
}
