// The single mutable state object of the page. Services read and write it directly.
export function createAppState() {
  return {
    files: [],
    queueFilter: 'all',
    previewPages: [],
    previewZoom: 1,
    layoutMode: 'dual',
    // Layouts chosen for single kinds of invoice ({ 火车票: 'quad' }); the others take layoutMode.
    categoryLayouts: {},
    // 'a4' or 'a5' (landscape, one invoice to the sheet at its own size).
    paper: 'a4',
    // Dividers drawn dashed, as lines to cut along.
    cutLines: false,
    // Paste sheets (粘贴单): invoices to the sheet (1 or 2) and the binding margin's text.
    pastePerSheet: 2,
    pasteText: '',
    // The invoice picked on the list or on a sheet (its localFileId), or null.
    selectedFileId: null,
    // Whether a summary sheet (汇总表) goes before the invoices' sheets.
    withSummary: false,
    showDivider: true,
    dragFileId: null,
    dragDirty: false,
    isDownloading: false,
    isPrinting: false,
    // How far the host's print got ({ sent, total }; total 0 while a print service takes the
    // document whole), null before the host starts sending.
    printProgress: null,
    isExporting: false,
    isRecognizing: false,
    isUploading: false,
    uploadTotal: 0,
    uploadDone: 0,
    auth: {
      status: null,
      sessionId: '',
      qrUrl: '',
      pollingTimer: null,
      pollingBusy: false,
    },
    updater: {
      checking: false,
      hasUpdate: false,
      forceUpdate: false,
      updating: false,
      completed: false,
      latestVersion: '',
      changelog: '',
      downloadUrl: '',
      message: '',
      phase: '',
      progressMessage: '',
      percentage: 0,
    },
  };
}
