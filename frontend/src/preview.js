// Preview service: invoice pages composed onto A4 sheets ("single", "dual", "quad") at print
// resolution, and the preview column that shows them. The sheets in state.previewPages are what
// printing and the merged PDF use.
//
// The geometry is plain functions of the constants (tested without a canvas); composition draws
// with a 2-D canvas and encodes each sheet to a PNG object URL.
import { canvasToObjectUrl, escapeHtml, loadImage } from './utils.js';
import { createPrinting } from './print.js';
import {
  drawDividers,
  drawPageIntoSlot,
  fillSheet,
  fitIntoQuadSlot,
  fitIntoSlot,
  groupPages,
  normalizeLayoutMode,
  sheetGeometry,
} from './compose.js';
import { WorkerFallback, getPageWorkers } from './worker-pool.js';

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

// --- geometry (compose.js, shared with the page workers) ----------------------------------

export { fitIntoQuadSlot, fitIntoSlot, groupPages, normalizeLayoutMode, sheetGeometry };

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

// --- composition ----------------------------------------------------------------------------

async function composeSheetHere(group, geometry, showDivider) {
  const canvas = document.createElement('canvas');
  canvas.width = geometry.width;
  canvas.height = geometry.height;
  const context = canvas.getContext('2d');
  if (!context) {
    throw new Error('无法创建页面画布');
  }
  fillSheet(context, geometry);
  for (let i = 0; i < group.length; i += 1) {
    const image = await loadImage(String(group[i].src));
    const imageWidth = image.naturalWidth || image.width;
    const imageHeight = image.naturalHeight || image.height;
    drawPageIntoSlot(context, image, imageWidth, imageHeight, geometry.slots[i], geometry.mode);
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

// A sheet composed by a page worker when one can (worker-pool.js), else on the page thread.
async function composeSheet(group, geometry, showDivider, pool) {
  if (pool) {
    try {
      const { blob } = await pool.run('composeSheet', {
        sources: group.map((page) => String(page.src)),
        geometry,
        showDivider,
      });
      return { src: URL.createObjectURL(blob), orientation: geometry.orientation, ownsSrc: true };
    } catch (error) {
      if (!(error instanceof WorkerFallback)) throw error;
    }
  }
  return composeSheetHere(group, geometry, showDivider);
}

// Composes all sheets for the pages; on failure the sheets made so far are released. With page
// workers the sheets are composed side by side, as many at a time as there are workers, and kept
// in page order; `current` is asked before each sheet starts, and a composition that is no longer
// current stops early (its result would never be installed).
export async function composeSheets(pages, layoutMode, constants, showDivider, { pool = null, current = () => true } = {}) {
  const geometry = sheetGeometry(layoutMode, constants);
  if (geometry.mode === 'single') {
    return pages.map((page) => ({ src: String(page.src), orientation: 'portrait', ownsSrc: false }));
  }
  const groups = groupPages(pages, geometry.perSheet);
  const sheets = new Array(groups.length);
  const lanes = pool ? Math.max(1, pool.size) : 1;
  let next = 0;
  let failure = null;
  let stopped = false;

  async function lane() {
    while (next < groups.length && !failure && !stopped) {
      if (!current()) {
        stopped = true;
        break;
      }
      const index = next;
      next += 1;
      try {
        sheets[index] = await composeSheet(groups[index], geometry, showDivider, pool);
      } catch (error) {
        if (!failure || index < failure.index) failure = { index, error };
      }
    }
  }

  await Promise.all(Array.from({ length: Math.min(lanes, groups.length) }, lane));
  if (failure || stopped) {
    revokePageSources(sheets.filter(Boolean));
    if (failure) throw failure.error;
    throw new StaleComposition();
  }
  return sheets;
}

class StaleComposition extends Error {}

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

  // Sheets are print-size images: each holds several megabytes once loaded, and letting go of
  // fifty at once (the next rebuild) holds the page in one long garbage collection. So a sheet
  // gets its source only when it is scrolled near; most lists are looked at from the top.
  let sheetWatcher = null;
  function showSheet(paper) {
    const image = paper.querySelector('img[data-src]');
    if (!image) return;
    image.src = image.dataset.src;
    image.removeAttribute('data-src');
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
          // decoded away from the page thread
          + `<div class="paper-stage"><img data-src="${escapeHtml(page.src)}" alt="预览页-${n}" decoding="async" `
          + `style="transform:scale(${zoom});transform-origin:center center;"></div></div></div></div>`;
      })
      .join('');
    watchSheets(list);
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
      sheets = await composeSheets(collectPreviewPages(state.files), state.layoutMode, constants, state.showDivider, {
        pool: getPageWorkers(),
        current: () => rebuild === latestRebuild && state.previewPages === listAtStart,
      });
    } catch (error) {
      if (error instanceof StaleComposition) return;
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
