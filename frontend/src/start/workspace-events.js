// Registers every handler of the workspace once at start-up. Handlers reach their
// service through the container when the event arrives.
import { QUEUE_FILTERS } from '../queue/totals.js';
import { roundToTenth } from '../workspace/utils.js';
import { bindServiceCard } from '../account/service-card.js';
import { bindDropOverlay } from '../workspace/drop-overlay.js';

const UPDATE_EVENTS = {
  'app:update:progress': 'applyProgress',
  'app:update:completed': 'applyCompleted',
  'app:update:failed': 'applyFailed',
};

export function isTextFieldTarget(target) {
  if (!target || typeof target !== 'object') return false;
  const tag = String(target.tagName || '').toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || target.isContentEditable === true;
}

function isShown(element) {
  return Boolean(element) && !element.classList.contains('hidden');
}

// Ctrl/Cmd + O, P, E: the web view's own action is always suppressed, the operation
// runs only outside text fields. Escape closes one dialog: agreement first, then wish, then history.
export function createWindowKeyHandler(ctx) {
  const { elements, services } = ctx;
  const shortcuts = {
    o: () => services.files.openNativeFileDialog(),
    p: () => services.preview.printPreview(),
    e: () => services.export.exportInvoiceData(),
  };
  return function handleWindowKeyDown(event) {
    if (event.ctrlKey || event.metaKey) {
      const key = String(event.key || '').toLowerCase();
      const operation = shortcuts[key];
      if (!operation) return;
      event.preventDefault();
      if (!isTextFieldTarget(event.target)) operation();
      return;
    }
    if (event.key !== 'Escape') return;
    if (isShown(elements.agreementModal)) {
      elements.agreementModal.classList.add('hidden');
    } else if (isShown(elements.wishModal)) {
      services.wish.closeWishModal();
    } else if (isShown(elements.historyModal)) {
      services.history.closeHistoryView();
    }
  };
}

function on(element, type, handler) {
  if (element) element.addEventListener(type, handler);
}

function onBackdropClick(element, handler) {
  on(element, 'click', (event) => {
    if (event.target === element) handler(event);
  });
}

export function bindWorkspaceEvents(ctx, win = window) {
  const { state, elements, constants, services } = ctx;
  const doc = win.document;

  // Queue: sort controls and filter tabs.
  on(elements.sortField, 'change', () => services.queue.applySort());
  on(elements.unrecognizedPlacement, 'change', () => services.queue.applySort());
  elements.invoiceTabs.forEach((tab, index) => {
    tab.addEventListener('click', () => {
      state.queueFilter = QUEUE_FILTERS[index] || 'all';
      services.queue.renderQueue();
    });
  });

  // Import: drop zone, clear button, drop overlay and the shell's file drop.
  on(elements.uploadDropzone, 'click', () => services.files.openNativeFileDialog());
  on(elements.uploadDropzone, 'keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ' || event.key === 'Spacebar') {
      event.preventDefault();
      services.files.openNativeFileDialog();
    }
  });
  on(elements.clearButton, 'click', () => services.files.clearFiles());
  bindDropOverlay(ctx, win);

  // Preview: zoom and layout.
  on(elements.zoomOut, 'click', () => {
    state.previewZoom = Math.max(constants.PREVIEW_MIN_ZOOM, roundToTenth(state.previewZoom - 0.1));
    services.preview.renderPreview();
  });
  on(elements.zoomIn, 'click', () => {
    state.previewZoom = Math.min(constants.PREVIEW_MAX_ZOOM, roundToTenth(state.previewZoom + 0.1));
    services.preview.renderPreview();
  });
  on(elements.fitToggle, 'click', () => {
    state.previewZoom = 1;
    services.preview.renderPreview();
  });
  const layoutSelect = doc.getElementById('layout-select');
  // The layout chosen here is every kind's; a kind's own choice (shown when the list holds more
  // than one kind) sets that kind's alone.
  on(layoutSelect, 'change', () => {
    state.layoutMode = layoutSelect.value;
    state.categoryLayouts = {};
    services.preview.scheduleRebuild();
  });
  on(doc.getElementById('category-layouts'), 'change', (event) => {
    const category = event.target?.dataset?.category;
    if (!category) return;
    state.categoryLayouts = { ...state.categoryLayouts, [category]: event.target.value };
    services.preview.scheduleRebuild();
  });
  const paperSelect = doc.getElementById('paper-select');
  on(paperSelect, 'change', () => {
    state.paper = paperSelect.value === 'a5' ? 'a5' : 'a4';
    services.preview.scheduleRebuild();
  });
  const cutLines = doc.getElementById('cut-lines');
  on(cutLines, 'change', () => {
    state.cutLines = cutLines.checked;
    services.preview.scheduleRebuild();
  });
  const pastePerSheet = doc.getElementById('paste-per-sheet');
  on(pastePerSheet, 'change', () => {
    state.pastePerSheet = pastePerSheet.value === '1' ? 1 : 2;
    services.preview.scheduleRebuild();
  });
  const pasteText = doc.getElementById('paste-text');
  on(pasteText, 'input', () => {
    state.pasteText = pasteText.value;
    services.preview.scheduleRebuild();
  });
  const summaryToggle = doc.getElementById('summary-toggle');
  on(summaryToggle, 'change', () => {
    state.withSummary = summaryToggle.checked;
    services.preview.scheduleRebuild();
  });

  // Output.
  on(elements.printButton, 'click', () => services.preview.printPreview());
  on(elements.downloadButton, 'click', () => services.export.downloadPreview());
  on(elements.exportDataButton, 'click', () => services.export.exportInvoiceData());

  // Sign-in overlay and agreement dialog.
  onBackdropClick(elements.authShell, () => services.auth.closeAuthOverlay());
  on(elements.authQr, 'load', () => {
    if (elements.authQr.getAttribute('src') !== constants.AUTH_QR_PLACEHOLDER_SRC) {
      services.auth.setAuthQrLoading(false);
    }
  });
  on(elements.authQr, 'error', () => services.auth.setAuthQrLoading(false));
  on(elements.authQr, 'click', () => services.auth.refreshWechatLoginSession());
  win.addEventListener('beforeunload', () => services.auth.stopLoginPolling());
  on(elements.authAgreementLink, 'click', (event) => {
    event.preventDefault();
    event.stopPropagation();
    elements.agreementModal?.classList.remove('hidden');
  });
  on(elements.agreementCloseButton, 'click', () => elements.agreementModal.classList.add('hidden'));
  onBackdropClick(elements.agreementModal, () => elements.agreementModal.classList.add('hidden'));

  // Wish dialog.
  on(elements.openWishButton, 'click', () => services.wish.openWishModal());
  on(elements.wishCloseButton, 'click', () => services.wish.closeWishModal());
  on(elements.wishCancelButton, 'click', () => services.wish.closeWishModal());
  onBackdropClick(elements.wishModal, () => services.wish.closeWishModal());
  on(elements.wishSubmitButton, 'click', () => services.wish.submitWish());

  // History view: opened from its button; its own controls are bound by the view.
  on(elements.openHistoryButton, 'click', () => services.history.openHistoryView());
  services.history.bindHistoryView();

  // Update prompt and the host's update events.
  on(elements.updateNowButton, 'click', () => services.updater.startUpdate());
  on(elements.updateLaterButton, 'click', () => services.updater.closeModal());
  const runtime = win.hostRuntime;
  if (runtime && typeof runtime.EventsOn === 'function') {
    for (const [name, operation] of Object.entries(UPDATE_EVENTS)) {
      runtime.EventsOn(name, (data) => services.updater[operation](data ?? {}));
    }
    runtime.EventsOn('app:print:progress', (data) => services.preview.applyPrintProgress(data ?? {}));
  }

  bindServiceCard(elements, doc);
  win.addEventListener('keydown', createWindowKeyHandler(ctx));
}
