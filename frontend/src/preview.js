// Preview service: invoice pages composed onto A4 sheets ("single", "dual", "quad") at print
// resolution, and the preview column that shows them. The sheets in state.previewPages are what
// printing and the merged PDF use.
//
// The geometry is plain functions of the constants (tested without a canvas); composition draws
// with a 2-D canvas and encodes each sheet to a PNG object URL.
import { canvasToObjectUrl, escapeHtml, loadImage } from './utils.js';
import { createPrinting } from './print.js';

const DIVIDER_COLOR = '#d0d5dd';

// Release rule for object URLs: only entries that own a blob: URL release it.
export function revokePageSources(list) {
  if (!Array.isArray(list)) return;
  for (const entry of list) {
    const src = String(entry?.src ?? '');
    if (entry?.ownsSrc === true && src.startsWith('blob:')) {
      URL.revokeObjectURL(src);
    }
  }
}

export function normalizePreviewPage(page) {
  if (!page || typeof page !== 'object' || !('src' in page)) {
    throw new Error('预览页面数据无效');
  }
  return {
    src: String(page.src),
    orientation: page.orientation === 'landscape' ? 'landscape' : 'portrait',
  };
}

// --- geometry -------------------------------------------------------------------------------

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
  return { x: slot.x + (slot.w - width) / 2, y: slot.y + (slot.h - height) / 2, width, height, rotate: false };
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
    cx: slot.x + slot.w / 2,
    cy: slot.y + slot.h / 2,
    width,
    height,
    // the turned box on the sheet
    box: { x: slot.x + (slot.w - height) / 2, y: slot.y + (slot.h - width) / 2, w: height, h: width },
  };
}

// Every page of every ready record, in queue order, as one run of pages.
export function collectPreviewPages(files) {
  const pages = [];
  for (const record of Array.isArray(files) ? files : []) {
    if (record && record.previewStatus === 'ready' && Array.isArray(record.pages)) {
      pages.push(...record.pages);
    }
  }
  return pages;
}

export function groupPages(pages, perSheet) {
  const groups = [];
  for (let i = 0; i < pages.length; i += perSheet) groups.push(pages.slice(i, i + perSheet));
  return groups;
}

// --- composition ----------------------------------------------------------------------------

function drawDividers(context, geometry) {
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

async function drawPageIntoSlot(context, page, slot, mode) {
  const image = await loadImage(String(page.src));
  const imageWidth = image.naturalWidth || image.width;
  const imageHeight = image.naturalHeight || image.height;
  context.save();
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = 'high';
  if (mode === 'quad') {
    const fit = fitIntoQuadSlot(slot, imageWidth, imageHeight);
    context.translate(fit.cx, fit.cy);
    if (fit.rotate) context.rotate(Math.PI / 2);
    context.drawImage(image, -fit.width / 2, -fit.height / 2, fit.width, fit.height);
  } else {
    const fit = fitIntoSlot(slot, imageWidth, imageHeight);
    context.drawImage(image, fit.x, fit.y, fit.width, fit.height);
  }
  context.restore();
}

async function composeSheet(group, geometry, showDivider) {
  const canvas = document.createElement('canvas');
  canvas.width = geometry.width;
  canvas.height = geometry.height;
  const context = canvas.getContext('2d');
  if (!context) {
    throw new Error('无法创建页面画布');
  }
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, geometry.width, geometry.height);
  for (let i = 0; i < group.length; i += 1) {
    await drawPageIntoSlot(context, group[i], geometry.slots[i], geometry.mode);
  }
  if (showDivider) drawDividers(context, geometry);
  try {
    const src = await canvasToObjectUrl(canvas);
    return { src, orientation: geometry.orientation, ownsSrc: true };
  } finally {
    // A sheet canvas holds about 70 MB; give it back before the next one.
    canvas.width = 0;
    canvas.height = 0;
  }
}

// Composes all sheets for the pages; on failure the sheets made so far are released.
export async function composeSheets(pages, layoutMode, constants, showDivider) {
  const geometry = sheetGeometry(layoutMode, constants);
  if (geometry.mode === 'single') {
    return pages.map((page) => ({ src: String(page.src), orientation: 'portrait', ownsSrc: false }));
  }
  const sheets = [];
  try {
    for (const group of groupPages(pages, geometry.perSheet)) {
      sheets.push(await composeSheet(group, geometry, showDivider));
    }
  } catch (error) {
    revokePageSources(sheets);
    throw error;
  }
  return sheets;
}

// --- the service ----------------------------------------------------------------------------

function findPreviewBox(elements) {
  const list = elements.pageList;
  if (!list) return null;
  return (list.closest && list.closest('.preview-box')) || list.parentElement;
}

// Grab to scroll: pressing the main button on the preview box and moving scrolls it so that the
// content follows the pointer.
function installGrabScroll(box) {
  const doc = box.ownerDocument;
  let grab = null;
  box.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (target && target.closest && target.closest('button, select, input, a')) return;
    const rect = box.getBoundingClientRect();
    grab = {
      x: event.clientX - rect.left,
      y: event.clientY - rect.top,
      scrollLeft: box.scrollLeft,
      scrollTop: box.scrollTop,
    };
    box.classList.add('grabbing');
  });
  doc.addEventListener('mousemove', (event) => {
    if (!grab) return;
    event.preventDefault();
    const rect = box.getBoundingClientRect();
    box.scrollLeft = grab.scrollLeft - (event.clientX - rect.left - grab.x);
    box.scrollTop = grab.scrollTop - (event.clientY - rect.top - grab.y);
  });
  doc.addEventListener('mouseup', () => {
    if (!grab) return;
    grab = null;
    box.classList.remove('grabbing');
  });
}

export function createPreviewService(ctx) {
  const { state, elements, constants, services } = ctx;

  function renderPreview() {
    const pages = Array.isArray(state.previewPages) ? state.previewPages : [];
    const zoom = Number.isFinite(state.previewZoom) ? state.previewZoom : 1;
    if (elements.pageCount) elements.pageCount.textContent = `共 ${pages.length} 页`;
    if (elements.zoomText) elements.zoomText.textContent = `${Math.round(zoom * 100)}%`;
    if (elements.fitToggle) elements.fitToggle.textContent = '适应';
    const list = elements.pageList;
    if (!list) return;
    list.innerHTML = '';
    if (pages.length === 0) {
      elements.emptyBox?.classList.remove('hidden');
      list.classList.add('hidden');
      return;
    }
    elements.emptyBox?.classList.add('hidden');
    list.classList.remove('hidden');
    list.innerHTML = pages
      .map((page, index) => {
        const n = index + 1;
        const orientation = page.orientation === 'landscape' ? 'landscape' : 'portrait';
        const paperClass = orientation === 'landscape' ? 'a4-paper landscape' : 'a4-paper';
        return `<div class="page-item"><div class="page-label">第 ${n} 页</div>`
          + `<div class="paper-shell"><div class="${paperClass}" data-orientation="${orientation}">`
          + `<div class="paper-stage"><img src="${escapeHtml(page.src)}" alt="预览页-${n}" `
          + `style="transform:scale(${zoom});transform-origin:center center;"></div></div></div></div>`;
      })
      .join('');
  }

  // Rebuilds may overlap (composition waits on image loading and encoding). Each gets a number;
  // only the latest may install its sheets, and only if nobody replaced the list meanwhile (the
  // workspace was cleared). Sheets that are not installed are released.
  let latestRebuild = 0;

  async function rebuildPreview() {
    latestRebuild += 1;
    const rebuild = latestRebuild;
    const listAtStart = state.previewPages;
    let sheets;
    try {
      sheets = await composeSheets(collectPreviewPages(state.files), state.layoutMode, constants, state.showDivider);
    } catch (error) {
      // The shown sheets stay as they were; the user sees no notice.
      console.warn('[预览合成失败]', error && error.message ? error.message : error);
      return;
    }
    if (rebuild !== latestRebuild || state.previewPages !== listAtStart) {
      revokePageSources(sheets);
      return;
    }
    revokePageSources(listAtStart);
    state.previewPages = sheets;
    services.renderAll();
  }

  let rebuildPending = false;
  function scheduleRebuild() {
    if (rebuildPending) return;
    rebuildPending = true;
    setTimeout(() => {
      rebuildPending = false;
      rebuildPreview();
    }, 0);
  }

  const { printPreview, clearPrintRoot } = createPrinting(ctx);

  const previewBox = findPreviewBox(elements);
  if (previewBox) installGrabScroll(previewBox);

  return {
    rebuildPreview,
    scheduleRebuild,
    renderPreview,
    printPreview,
    clearPrintRoot,
    revokePageSources,
    normalizePreviewPage,
  };
}
