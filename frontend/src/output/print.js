// Printing: the host builds the same vector document as "下载PDF" from the sheet plan and prints
// it, every sheet on a whole A4 page in its own orientation, through the print dialog.
import { engineText, failureText } from '../import/failure-text.js';
import { sendMergedPlan } from './merged-plan.js';

const PRINT_FAILED = '打印失败';

export function createPrinting(ctx) {
  const { state, apis, services } = ctx;

  const outputBusy = () => state.isPrinting || state.isDownloading || state.isExporting;

  async function printPreview() {
    // Once the host sends, the print button stops the print: its job is aborted, nothing prints.
    if (state.isPrinting && state.printProgress) {
      // The print's own call reports how it ended; a cancel the host could not take changes nothing.
      await apis.CancelPrint().catch((error) => console.warn('[取消打印失败]', engineText(error)));
      return;
    }
    if (state.previewPages.length === 0 || outputBusy()) return;
    if (!(await services.auth.ensureAuthorizedAction())) return;
    // Another output operation may have started while the gate waited for the host.
    if (state.previewPages.length === 0 || outputBusy()) return;

    state.isPrinting = true;
    services.toolbar.renderToolbarState();
    try {
      await sendMergedPlan(state.previewPages, (plan) => apis.PrintMergedPdf(plan), PRINT_FAILED);
    } catch (error) {
      console.warn('[打印失败]', engineText(error));
      services.notice.error(failureText(error, PRINT_FAILED));
    } finally {
      state.isPrinting = false;
      state.printProgress = null;
      services.toolbar.renderToolbarState();
    }
  }

  // The host's "app:print:progress" event.
  function applyPrintProgress({ sent = 0, total = 0 } = {}) {
    if (!state.isPrinting) return;
    state.printProgress = { sent, total };
    services.toolbar.renderToolbarState();
  }

  return { printPreview, applyPrintProgress };
}
