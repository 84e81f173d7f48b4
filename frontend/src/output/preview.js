// output/: the sheets and all that is made of them (preview, page images, merged PDF, print,
// workbook). Imports import/ (page reading, failure texts), queue/ (amounts) and the workspace's
// shared helpers; nothing imports output/ but the workspace's start.
//
// Preview service: the listed invoices' pages laid out on A4 sheets ("single", "dual", "quad")
// and the preview column that shows them. The sheets in state.previewPages are plans, not
// pictures: each says where every page lies on its paper (compose.js). The preview draws them from
// page images the host draws at screen size (page-images.js); the merged PDF is written by the host
// from the same plan and the source files.
import { createPrinting } from './print.js';
import {
  fitIntoQuadSlot, fitIntoSlot, groupPages, normalizeLayoutMode, normalizePreviewPage, planSheets, recordCategory,
  sheetGeometry,
} from './compose.js';
import { sheetContentHtml } from './sheet-markup.js';
import { summaryAmounts, summarySheets } from './summary-sheet.js';
import { pageImageHere, pageImageUrl } from './page-images.js';
import { engineText } from '../import/failure-text.js';
import { turnRecord } from '../queue/row-actions.js';
import { escapeHtml } from '../workspace/utils.js';
import { ICON_TURN } from '../workspace/icons.js';

export { fitIntoQuadSlot, fitIntoSlot, groupPages, normalizeLayoutMode, planSheets, sheetGeometry };

// How many copies of a record go on the sheets: its 份数, 1 to 9.
export function recordCopies(record) {
  const copies = Number(record?.copies);
  return Number.isInteger(copies) && copies >= 1 && copies <= 9 ? copies : 1;
}

// What a record counts for on a paste sheet's strip: its total with tax, else its amount before tax.
function pasteAmount(record) {
  const { net, total } = summaryAmounts(record);
  return total ?? net ?? 0;
}

// Every page of every ready record, in queue order, as one run of pages, a record with copies
// given all its pages again for each; each page carries its record's host file id (the merged PDF
// names the source by it), the record itself (`recordId`), its kind and its amount.
export function collectPreviewPages(files) {
  const pages = [];
  for (const record of Array.isArray(files) ? files : []) {
    if (record && record.previewStatus === 'ready' && Array.isArray(record.pages)) {
      const category = recordCategory(record);
      for (let copy = 0; copy < recordCopies(record); copy += 1) {
        for (const page of record.pages) {
          pages.push({ ...page, fileId: record.fileId ?? '', recordId: record.localFileId ?? '', category, amount: pasteAmount(record) });
        }
      }
    }
  }
  return pages;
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
    // a press on an invoice picks it or drags it to another place (installSlotActions)
    if (target && target.closest && target.closest('button, select, input, a, .sheet-page')) return;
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

// The list with the records `a` and `b` (localFileIds) in each other's place, or null when either
// is missing or they are one.
export function swapRecords(files, a, b) {
  const i = files.findIndex((record) => record.localFileId === a);
  const j = files.findIndex((record) => record.localFileId === b);
  if (i < 0 || j < 0 || i === j) return null;
  const swapped = files.slice();
  [swapped[i], swapped[j]] = [swapped[j], swapped[i]];
  return swapped;
}

// The kinds of invoice that the listed records' sheets hold, in list order.
export function listedCategories(files) {
  return [...new Set((Array.isArray(files) ? files : [])
    .filter((record) => record?.previewStatus === 'ready').map((record) => recordCategory(record)))];
}

const LAYOUT_LABELS = [['single', 'A4纸１张发票'], ['dual', 'A4纸２张发票'], ['quad', 'A4纸４张发票'], ['paste', '粘贴单']];

// One invoice's 旋转 on the sheet, at its box's top right corner.
function slotTurnHtml(sheet, slot) {
  const id = escapeHtml(String(slot.page?.recordId ?? ''));
  const right = ((sheet.width - slot.x - slot.w) / sheet.width) * 100;
  const top = (slot.y / sheet.height) * 100;
  return `<button type="button" class="slot-turn" data-record="${id}" aria-label="旋转" title="旋转" `
    + `style="right:${right.toFixed(4)}%;top:${top.toFixed(4)}%;">${ICON_TURN}</button>`;
}

// The longest edge, in pixels, of the page images the preview shows: a page fills at most its
// paper, shown at `zoom`, at the screen's pixel ratio. `paperEdge` is the paper's longest edge in
// CSS pixels.
const MIN_IMAGE_EDGE = 512;
const PORTRAIT_RATIO = 1123 / 794;
const MAX_IMAGE_EDGE = 4096;
export function previewImageEdge(paperEdge, zoom, pixelRatio) {
  const ratio = Number.isFinite(pixelRatio) && pixelRatio > 0 ? pixelRatio : 1;
  const edge = Math.ceil((Number.isFinite(paperEdge) && paperEdge > 0 ? paperEdge : 0) * zoom * ratio);
  return Math.min(MAX_IMAGE_EDGE, Math.max(MIN_IMAGE_EDGE, edge));
}

export function createPreviewService(ctx) {
  const { state, elements, constants, services } = ctx;

  // Page images are asked for only for the sheets scrolled near (most lists are looked at from
  // the top), at the paper's size; zoomed in, at the size the largest zoom shows them (one more
  // drawing, not one at every step).
  let sheetWatcher = null;
  let shownPages = new Map();
  // A landscape paper is as wide as a portrait one and shows its pages no larger: one size for
  // both, the portrait paper's height, and a page's image serves every layout.
  function imageEdge(paper) {
    const zoom = state.previewZoom > 1 ? constants.PREVIEW_MAX_ZOOM : 1;
    return previewImageEdge(paper.offsetWidth * PORTRAIT_RATIO, zoom, window.devicePixelRatio);
  }
  function showSheet(paper) {
    const edge = imageEdge(paper);
    for (const image of paper.querySelectorAll('img[data-page]')) {
      const page = shownPages.get(image.dataset.page);
      image.removeAttribute('data-page');
      const url = page ? pageImageUrl(page, edge) : '';
      if (!url) continue;
      image.addEventListener('error', () => drawHere(image, page, edge), { once: true });
      image.src = url;
    }
  }
  // A page the host would not draw is drawn by the page workers.
  function drawHere(image, page, edge) {
    pageImageHere(page, edge).then((url) => {
      const done = () => URL.revokeObjectURL(url);
      image.addEventListener('load', done, { once: true });
      image.addEventListener('error', done, { once: true });
      if (image.isConnected) image.src = url;
      else done();
    }).catch((error) => console.warn(`[页面图像生成失败] ${page.fileName}`, engineText(error)));
  }
  function watchSheets(list) {
    const watcher = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        showSheet(entry.target);
        watcher.unobserve(entry.target);
      }
    }, { root: findPreviewBox(elements), rootMargin: '100% 0px' });
    for (const paper of list.querySelectorAll('.a4-paper')) watcher.observe(paper);
    sheetWatcher = watcher;
  }

  function renderPreview() {
    const pages = Array.isArray(state.previewPages) ? state.previewPages : [];
    const zoom = Number.isFinite(state.previewZoom) ? state.previewZoom : 1;
    if (elements.pageCount) elements.pageCount.textContent = `共 ${pages.length} 页`;
    if (elements.zoomText) elements.zoomText.textContent = `${Math.round(zoom * 100)}%`;
    if (elements.fitToggle) elements.fitToggle.textContent = '适应';
    renderSheetOptions();
    const list = elements.pageList;
    if (!list) return;
    if (sheetWatcher) sheetWatcher.disconnect();
    sheetWatcher = null;
    shownPages = new Map(pages.flatMap((sheet) => sheet.slots.map((slot) => [slot.page?.key, slot.page])));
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
          + `<div class="paper-stage" role="img" aria-label="预览页-${n}" `
          + `style="transform:scale(${zoom});transform-origin:center center;">`
          + `${sheetContentHtml(page)}${page.slots.map((slot) => slotTurnHtml(page, slot)).join('')}</div></div></div></div>`;
      })
      .join('');
    watchSheets(list);
    markSelectedSlots(state.selectedFileId, false);
  }

  // The kinds the list holds, each with its own layout choice, when there is more than one (on
  // A4: A5 paper takes one invoice to the sheet only, so it offers no layout at all).
  function renderSheetOptions() {
    const a5 = state.paper === 'a5';
    const doc = elements.pageList?.ownerDocument ?? document;
    doc.querySelector('.layout-select-wrap')?.classList.toggle('hidden', a5);
    const paper = doc.getElementById('paper-select');
    if (paper) paper.value = a5 ? 'a5' : 'a4';
    const cut = doc.getElementById('cut-lines');
    if (cut) cut.checked = Boolean(state.cutLines);
    const categories = a5 ? [] : listedCategories(state.files);
    // The paste sheet's choices, while any kind listed is laid out on paste sheets.
    const layoutOf = (category) => normalizeLayoutMode((state.categoryLayouts ?? {})[category] ?? state.layoutMode);
    const pasting = !a5 && (categories.length === 0 ? normalizeLayoutMode(state.layoutMode) === 'paste' : categories.some((c) => layoutOf(c) === 'paste'));
    doc.getElementById('paste-options')?.classList.toggle('hidden', !pasting);
    const perSheet = doc.getElementById('paste-per-sheet');
    if (perSheet) perSheet.value = state.pastePerSheet === 1 ? '1' : '2';
    const box = doc.getElementById('category-layouts');
    if (!box) return;
    box.classList.toggle('hidden', categories.length < 2);
    const layouts = state.categoryLayouts ?? {};
    box.innerHTML = categories.length < 2 ? '' : categories.map((category) => {
      const mode = normalizeLayoutMode(layouts[category] ?? state.layoutMode);
      const options = LAYOUT_LABELS.map(([value, label]) => `<option value="${value}"${value === mode ? ' selected' : ''}>${label}</option>`).join('');
      return `<label class="category-layout"><span>${escapeHtml(category)}</span>`
        + `<select class="category-layout-select" data-category="${escapeHtml(category)}" aria-label="${escapeHtml(category)}排版">${options}</select></label>`;
    }).join('');
  }

  // The picked invoice's boxes on the sheets marked; with `reveal`, the first scrolled into view.
  function markSelectedSlots(id, reveal) {
    const list = elements.pageList;
    if (!list) return;
    let first = null;
    for (const image of list.querySelectorAll('.sheet-page')) {
      const picked = id !== null && id !== undefined && image.dataset.record === id;
      image.classList.toggle('slot-selected', picked);
      if (picked && !first) first = image;
    }
    if (reveal && first) first.scrollIntoView({ block: 'center', inline: 'nearest' });
  }

  // Laying the sheets out is arithmetic on the pages' sizes: the new list replaces the old one at
  // once, and nothing of the old one needs releasing (sheets borrow the pages' images).
  async function rebuildPreview() {
    const sheets = planSheets(state.layoutMode, collectPreviewPages(state.files), constants, {
      layouts: state.categoryLayouts, paper: state.paper, cutLines: state.cutLines,
      paste: { perSheet: state.pastePerSheet, text: state.pasteText },
    });
    // The summary sheet (附汇总表) goes first when asked for and something is listed to sum.
    const summary = state.withSummary && state.files.some((record) => record.recognitionStatus === 'ready')
      ? summarySheets(state.files, constants) : [];
    state.previewPages = [...summary, ...sheets];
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

  const { printPreview, applyPrintProgress } = createPrinting(ctx);

  // An invoice picked on a sheet: its boxes marked, its row picked and shown.
  function pickOnSheet(id) {
    state.selectedFileId = id;
    markSelectedSlots(id, false);
    services.queue?.markSelectedRow(id, true);
  }

  // Pressing an invoice on a sheet and letting go picks it; moving it first onto another invoice's
  // box swaps the two in the list (and so on the sheets). 旋转 on a box turns that invoice.
  function installSlotActions(list) {
    const doc = list.ownerDocument;
    let press = null;
    const slotAt = (x, y) => doc.elementFromPoint(x, y)?.closest?.('.sheet-page') ?? null;
    const clearTarget = () => list.querySelectorAll('.slot-drop-target').forEach((image) => image.classList.remove('slot-drop-target'));
    list.addEventListener('mousedown', (event) => {
      const image = event.button === 0 ? event.target.closest?.('.sheet-page') : null;
      if (!image || !image.dataset.record) return;
      event.preventDefault();
      press = { id: image.dataset.record, image, x: event.clientX, y: event.clientY, moved: false };
    });
    doc.addEventListener('mousemove', (event) => {
      if (!press) return;
      if (!press.moved && Math.hypot(event.clientX - press.x, event.clientY - press.y) < 5) return;
      if (!press.moved) {
        press.moved = true;
        press.image.classList.add('slot-dragging');
        doc.body.classList.add('sheet-dragging');
      }
      clearTarget();
      const over = slotAt(event.clientX, event.clientY);
      if (over && over.dataset.record && over.dataset.record !== press.id) over.classList.add('slot-drop-target');
    });
    doc.addEventListener('mouseup', (event) => {
      if (!press) return;
      const { id, image, moved } = press;
      press = null;
      image.classList.remove('slot-dragging');
      doc.body.classList.remove('sheet-dragging');
      clearTarget();
      if (!moved) {
        pickOnSheet(id);
        return;
      }
      const over = slotAt(event.clientX, event.clientY);
      const swapped = over && list.contains(over) ? swapRecords(state.files, id, over.dataset.record) : null;
      if (!swapped) return;
      state.files = swapped;
      state.selectedFileId = id;
      scheduleRebuild();
    });
    list.addEventListener('click', (event) => {
      const button = event.target.closest?.('.slot-turn');
      if (!button) return;
      const record = state.files.find((r) => r.localFileId === button.dataset.record);
      if (!record || record.previewStatus !== 'ready') return;
      turnRecord(record);
      scheduleRebuild();
    });
  }

  const previewBox = findPreviewBox(elements);
  if (previewBox) installGrabScroll(previewBox);
  if (elements.pageList) installSlotActions(elements.pageList);

  return {
    rebuildPreview,
    scheduleRebuild,
    renderPreview,
    markSelectedSlots,
    printPreview,
    applyPrintProgress,
    normalizePreviewPage,
  };
}
