// output/: the sheets and all that is made of them (preview, page images, merged PDF, print,
// workbook). Imports import/ (page reading, failure texts), queue/ (amounts) and the workspace's
// shared helpers; nothing imports output/ but the workspace's start.
//
// Preview service: the listed invoices' pages laid out on A4 sheets ("single", "dual", "quad")
// and the preview column that shows them. The sheets in state.previewPages are plans, not
// pictures: each says where every page lies on its paper (compose.js). The preview draws them from
// page images made at screen size (page-images.js); the merged PDF is written by the host from the
// same plan and the source files.
import { createPrinting } from './print.js';
import {
  fitIntoQuadSlot, fitIntoSlot, groupPages, normalizeLayoutMode, normalizePreviewPage, planSheets, sheetGeometry,
} from './compose.js';
import { sheetContentHtml } from './sheet-markup.js';
import { summarySheets } from './summary-sheet.js';
import { engineText } from '../import/failure-text.js';

export { fitIntoQuadSlot, fitIntoSlot, groupPages, normalizeLayoutMode, planSheets, sheetGeometry };

// Every page of every ready record, in queue order, as one run of pages; each carries its
// record's host file id (the merged PDF names the source by it).
export function collectPreviewPages(files) {
  const pages = [];
  for (const record of Array.isArray(files) ? files : []) {
    if (record && record.previewStatus === 'ready' && Array.isArray(record.pages)) {
      for (const page of record.pages) pages.push({ ...page, fileId: record.fileId ?? '' });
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

// The longest edge, in pixels, of the page images the preview shows: a page fills at most its
// paper, shown at most at the largest zoom, at the screen's pixel ratio. `paperEdge` is the
// paper's longest edge in CSS pixels.
const MIN_IMAGE_EDGE = 512;
const PORTRAIT_RATIO = 1123 / 794;
const MAX_IMAGE_EDGE = 4096;
export function previewImageEdge(paperEdge, maxZoom, pixelRatio) {
  const ratio = Number.isFinite(pixelRatio) && pixelRatio > 0 ? pixelRatio : 1;
  const edge = Math.ceil((Number.isFinite(paperEdge) && paperEdge > 0 ? paperEdge : 0) * maxZoom * ratio);
  return Math.min(MAX_IMAGE_EDGE, Math.max(MIN_IMAGE_EDGE, edge));
}

export function createPreviewService(ctx) {
  const { state, elements, constants, services } = ctx;

  // Page images are made only for the sheets scrolled near (most lists are looked at from the
  // top), at the size the largest zoom shows them.
  let sheetWatcher = null;
  let shownPages = new Map();
  // A landscape paper is as wide as a portrait one and shows its pages no larger: one size for
  // both, the portrait paper's height, and a page's image serves every layout.
  function imageEdge(paper) {
    return previewImageEdge(paper.offsetWidth * PORTRAIT_RATIO, constants.PREVIEW_MAX_ZOOM, window.devicePixelRatio);
  }
  function showSheet(paper) {
    const edge = imageEdge(paper);
    for (const image of paper.querySelectorAll('img[data-page]')) {
      const page = shownPages.get(image.dataset.page);
      image.removeAttribute('data-page');
      if (!page) continue;
      services.pageImages.imageUrl(page, edge).then((url) => {
        if (url && image.isConnected) image.src = url;
      }).catch((error) => console.warn(`[页面图像生成失败] ${page.fileName}`, engineText(error)));
    }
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
          + `${sheetContentHtml(page)}</div></div></div></div>`;
      })
      .join('');
    watchSheets(list);
  }

  // Laying the sheets out is arithmetic on the pages' sizes: the new list replaces the old one at
  // once, and nothing of the old one needs releasing (sheets borrow the pages' images).
  async function rebuildPreview() {
    const sheets = planSheets(state.layoutMode, collectPreviewPages(state.files), constants);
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

  const previewBox = findPreviewBox(elements);
  if (previewBox) installGrabScroll(previewBox);

  return {
    rebuildPreview,
    scheduleRebuild,
    renderPreview,
    printPreview,
    applyPrintProgress,
    normalizePreviewPage,
  };
}
