// Preview service: the composed A4 sheets and the preview column.
import { escapeHtml } from './utils.js';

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

export function createPreviewService(ctx) {
  const { state, elements, services } = ctx;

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

  // Composition arrives with the sheet layouts; until then a rebuild only redraws.
  let rebuildPending = false;
  function scheduleRebuild() {
    if (rebuildPending) return;
    rebuildPending = true;
    setTimeout(() => {
      rebuildPending = false;
      rebuildPreview();
    }, 0);
  }

  async function rebuildPreview() {
    services.renderAll?.();
  }

  async function printPreview() {}

  function clearPrintRoot() {
    const root = document.getElementById('hostview-print-root');
    if (root) root.innerHTML = '';
    const style = document.getElementById('print-page-style');
    if (style) style.textContent = '';
    document.body.classList.remove('printing');
  }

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
