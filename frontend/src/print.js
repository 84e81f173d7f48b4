// Printing: the sheets are laid out as a hidden print document inside the page (one A4 box per
// sheet, drawn from the page images at their full resolution), the page's print layout is
// switched to it, and the host has it printed at full page. The stylesheet's print rules hide the
// workspace while the body carries `printing`.
import './print.css';
import { nextAnimationFrame } from './utils.js';
import { engineText, failureText } from './failure-text.js';
import { normalizePreviewPage } from './preview.js';
import { sheetContentHtml } from './sheet-markup.js';

// How long the print document stays after the host's print call has returned.
export const PRINT_CLEANUP_DELAY_MS = 1000;
const PRINT_FAILED = '打印失败';

const PAGE_BOX = {
  portrait: { width: '210mm', height: '297mm' },
  landscape: { width: '297mm', height: '210mm' },
};

// The whole job takes its paper orientation from the first sheet.
export function printPageStyleText(sheets) {
  const size = sheets.length > 0 && sheets[0].orientation === 'landscape' ? 'A4 landscape' : 'A4 portrait';
  return `@page{size:${size};margin:0;} body{margin:0;background:#fff;} #hostview-print-root{padding:0;background:#fff;}`;
}

// `sheets` are normalised sheets (preview.js); `zoom` scales each sheet against the page width,
// centred at the top; what exceeds the page box is cut off.
//
// The page box is capped at the printed page's height (100vh in print): the engine lays pages out
// a fraction of a millimetre shorter than A4, and a box of exactly 297 mm spills over into an extra
// blank page after every sheet.
export function printDocumentHtml(sheets, zoom) {
  const percent = Math.round((Number.isFinite(zoom) ? zoom : 1) * 100);
  return sheets
    .map((sheet, index) => {
      const box = PAGE_BOX[sheet.orientation === 'landscape' ? 'landscape' : 'portrait'];
      const pageBreak = index < sheets.length - 1 ? 'page-break-after:always;' : '';
      return `<div data-orientation="${sheet.orientation}" style="${pageBreak}padding:0;display:flex;justify-content:center;">`
        + `<div style="width:${box.width};height:${box.height};max-height:100vh;overflow:hidden;display:flex;justify-content:center;align-items:flex-start;background:#fff;">`
        + `<div style="position:relative;flex:none;width:${percent}%;aspect-ratio:${sheet.width}/${sheet.height};">`
        + sheetContentHtml(sheet)
        + '</div></div></div>';
    })
    .join('');
}

// Every page image of the print document loaded, so that the engine prints none of them blank.
// (Loaded, not decoded: decoding a hundred page images at once would hold them all in memory; the
// engine decodes each as it prints its page.)
function imagesLoaded(root) {
  return Promise.all(Array.from(root.querySelectorAll('img'), (image) => (image.complete ? null : new Promise((resolve) => {
    image.addEventListener('load', resolve, { once: true });
    image.addEventListener('error', resolve, { once: true });
  }))));
}

export function createPrinting(ctx, doc = document) {
  const { state, apis, services } = ctx;

  function clearPrintRoot() {
    const root = doc.getElementById('hostview-print-root');
    if (root) root.innerHTML = '';
    const style = doc.getElementById('print-page-style');
    if (style) style.textContent = '';
    doc.body.classList.remove('printing');
  }

  const outputBusy = () => state.isPrinting || state.isDownloading || state.isExporting;

  // Only the clean-up of the latest print may run: a new print cancels the one still pending, so
  // its document is not emptied under it.
  let pendingCleanup = null;
  function scheduleCleanup() {
    if (pendingCleanup !== null) clearTimeout(pendingCleanup);
    pendingCleanup = setTimeout(() => {
      pendingCleanup = null;
      clearPrintRoot();
    }, PRINT_CLEANUP_DELAY_MS);
  }

  async function printPreview() {
    if (state.previewPages.length === 0 || outputBusy()) return;
    if (!(await services.auth.ensureAuthorizedAction())) return;
    // Another output operation may have started while the gate waited for the host.
    if (state.previewPages.length === 0 || outputBusy()) return;

    state.isPrinting = true;
    services.queue.renderToolbarState();
    if (pendingCleanup !== null) {
      clearTimeout(pendingCleanup);
      pendingCleanup = null;
    }
    try {
      const zoom = state.previewZoom;
      const sheets = state.previewPages.map((page) => normalizePreviewPage(page));
      const styleText = printPageStyleText(sheets);
      const html = printDocumentHtml(sheets, zoom);
      const root = doc.getElementById('hostview-print-root');
      const style = doc.getElementById('print-page-style');
      if (root && style) {
        style.textContent = styleText;
        root.innerHTML = html;
        doc.body.classList.add('printing');
        await imagesLoaded(root);
        await nextAnimationFrame();
        await apis.PrintPreviewWindow();
      }
    } catch (error) {
      console.warn('[打印失败]', engineText(error));
      services.notice.error(failureText(error, PRINT_FAILED));
    } finally {
      state.isPrinting = false;
      services.queue.renderToolbarState();
      scheduleCleanup();
    }
  }

  return { printPreview, clearPrintRoot };
}
