// The toolbar and the upload area's line: which buttons can be pressed now and what they say, and
// how far an import has come. Drawn from the state alone.

// The print button's caption while printing: pages sent of all on the raster path, dots while the
// dialog is open or a print service takes the document whole.
export function printingCaption(progress) {
  return progress?.total > 0 ? `打印中 ${progress.sent}/${progress.total}` : '打印中...';
}

export function createToolbarService(ctx) {
  const { state, elements } = ctx;

  function setCaption(button, caption) {
    if (!button) return;
    const label = button.querySelector('.btn-text');
    if (label) label.textContent = caption;
    else button.textContent = caption;
  }

  function setDisabled(element, disabled) {
    if (element) element.disabled = disabled;
  }

  function renderUploadState() {
    const sub = elements.uploadSub;
    if (!sub) return;
    if (state.isUploading) {
      sub.textContent = `正在处理 ${state.uploadDone}/${state.uploadTotal} 个文件...`;
      sub.classList.add('busy');
      sub.classList.remove('empty');
    } else if (state.files.length === 0) {
      sub.textContent = '或点击选择本地文件（支持多选）';
      sub.classList.remove('busy');
      sub.classList.add('empty');
    } else {
      const n = state.files.length;
      sub.textContent = `已上传${n}/${n}个文件`;
      sub.classList.remove('busy', 'empty');
    }
  }

  function renderToolbarState() {
    const busy = state.isDownloading || state.isPrinting || state.isExporting;
    const noSheets = state.previewPages.length === 0;
    const noFiles = state.files.length === 0;
    setDisabled(elements.downloadButton, noSheets || state.isUploading || busy);
    // A print the host is sending can be stopped with the same button.
    const printStoppable = state.isPrinting && state.printProgress !== null;
    setDisabled(elements.printButton, noSheets || state.isUploading || (busy && !printStoppable));
    setDisabled(elements.exportDataButton, noFiles || state.isUploading || busy);
    setDisabled(elements.sortField, noFiles || state.isRecognizing);
    setDisabled(elements.unrecognizedPlacement, noFiles || state.isRecognizing);
    setCaption(elements.downloadButton, state.isDownloading ? '生成中...' : '下载PDF');
    setCaption(elements.printButton, state.isPrinting ? printingCaption(state.printProgress) : '一键打印');
    if (elements.printButton) elements.printButton.title = printStoppable ? '点击取消打印' : '';
    setCaption(elements.exportDataButton, state.isExporting ? '导出中...' : '导出表格');
  }

  return { renderUploadState, renderToolbarState };
}
