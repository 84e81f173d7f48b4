// queue/: the invoice list. Imports nothing of the other subsystems, only the workspace's shared
// helpers.
//
// Invoice queue: the table of imported invoices, its tabs, totals, sorting, row
// dragging, turning and removal. Everything is redrawn from the state.
import { escapeHtml, formatThousands, quarterTurns } from '../workspace/utils.js';
import { getPageScale } from '../workspace/page-scaling.js';
import { ICON_TRASH, ICON_DRAG, ICON_TURN } from '../workspace/icons.js';

// 20 is how the QR code of an 增值税电子专用发票 names itself.
export const SPECIAL_INVOICE_TYPES = ['01', '03', '08', '20', '31'];
export const QUEUE_FILTERS = ['all', 'duplicate', 'unrecognized'];

const TRANSPARENT_PIXEL =
  'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

const collator = new Intl.Collator('zh-CN');

function text(value) {
  return String(value ?? '').trim();
}

// The print button's caption while printing: pages sent of all on the raster path, dots while the
// dialog is open or a print service takes the document whole.
export function printingCaption(progress) {
  return progress?.total > 0 ? `打印中 ${progress.sent}/${progress.total}` : '打印中...';
}

export function isNumericInvoiceAmount(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

export function formatInvoiceAmount(value) {
  return isNumericInvoiceAmount(value) ? formatThousands(value.toFixed(2)) : '';
}

export function isSpecialInvoice(record) {
  return SPECIAL_INVOICE_TYPES.includes(text(record?.invoiceType));
}

export function invoiceNumberTail(record) {
  const number = text(record?.invoiceNumber);
  return number.length > 6 ? number.slice(-6) : number;
}

// Invoice numbers that occur in more than one record, whatever the filter or status.
export function findDuplicateNumbers(files) {
  const seen = new Set();
  const duplicates = new Set();
  for (const record of files) {
    const number = text(record?.invoiceNumber);
    if (!number) continue;
    if (seen.has(number)) duplicates.add(number);
    else seen.add(number);
  }
  return duplicates;
}

export function isDuplicateRecord(record, duplicates) {
  const number = text(record?.invoiceNumber);
  return number !== '' && duplicates.has(number);
}

function isProcessing(record) {
  return record.recognitionStatus === 'pending' || record.recognitionStatus === 'recognizing';
}

export function isIncompleteRecord(record) {
  if (isProcessing(record)) return false;
  return text(record.invoiceDate) === ''
    || text(record.invoiceNumber) === ''
    || record.invoiceAmount === null
    || record.invoiceAmount === undefined;
}

export function rowStatusText(record, duplicates) {
  if (isProcessing(record) || record.previewStatus === 'pending') return '处理中';
  if (isDuplicateRecord(record, duplicates)) return '重复';
  if (record.recognitionStatus === 'unrecognized') return '未识别';
  if (record.ext === 'data') return '仅数据';
  return '正常';
}

const FORMAT_NAMES = { pdf: 'PDF', ofd: 'OFD', xml: 'XML', image: '图片' };

// "同一发票的 OFD、XML 已合并到此行" for a row that joined the invoice's other files.
export function companionsText(record) {
  const companions = Array.isArray(record?.companions) ? record.companions : [];
  if (companions.length === 0) return '';
  const formats = [...new Set(companions.map((file) => FORMAT_NAMES[file.format] ?? FORMAT_NAMES.image))];
  return `同一发票的 ${formats.join('、')} 已合并到此行`;
}

export function filterRecords(files, filter, duplicates) {
  if (filter === 'duplicate') return files.filter((r) => isDuplicateRecord(r, duplicates));
  if (filter === 'unrecognized') return files.filter((r) => r.recognitionStatus === 'unrecognized');
  return files.slice();
}

function amountKey(record) {
  return isNumericInvoiceAmount(record.invoiceAmount) ? record.invoiceAmount : 0;
}

function typeClass(record) {
  return isSpecialInvoice(record) ? 1 : 0;
}

function compareDates(a, b) {
  return collator.compare(text(a.invoiceDate), text(b.invoiceDate));
}

function compareTails(a, b) {
  return collator.compare(invoiceNumberTail(a), invoiceNumberTail(b));
}

// Stable sort by mode; records without date and number are placed by `placement`.
export function sortInvoices(list, mode, placement) {
  const unplaced = [];
  const placed = [];
  for (const record of list) {
    if (text(record.invoiceDate) === '' && text(record.invoiceNumber) === '') unplaced.push(record);
    else placed.push(record);
  }
  if (placement === 'keep') return list.slice();

  const keys = mode === 'type-date'
    ? [(a, b) => typeClass(a) - typeClass(b), compareDates, compareTails]
    : [compareDates, (a, b) => typeClass(a) - typeClass(b), compareTails];
  keys.push((a, b) => amountKey(a) - amountKey(b));

  const sorted = placed
    .map((record, index) => ({ record, index }))
    .sort((x, y) => {
      for (const key of keys) {
        const order = key(x.record, y.record);
        if (order !== 0) return order;
      }
      return x.index - y.index;
    })
    .map((entry) => entry.record);

  return placement === 'top' ? unplaced.concat(sorted) : sorted.concat(unplaced);
}

// The record at `from` taken out and put back at `to`; null when either index is outside.
export function moveRecord(list, from, to) {
  const inRange = (i) => Number.isInteger(i) && i >= 0 && i < list.length;
  if (!inRange(from) || !inRange(to)) return null;
  const copy = list.slice();
  const [record] = copy.splice(from, 1);
  copy.splice(to, 0, record);
  return copy;
}

export function summarizeInvoices(files) {
  const duplicates = findDuplicateNumbers(files);
  const totals = {
    recognizedCount: 0,
    recognizedAmount: 0,
    normalCount: 0,
    normalAmount: 0,
    specialCount: 0,
    specialAmount: 0,
    duplicateCount: 0,
    unrecognizedCount: 0,
  };
  for (const record of files) {
    if (isDuplicateRecord(record, duplicates)) totals.duplicateCount += 1;
    if (record.recognitionStatus === 'unrecognized') totals.unrecognizedCount += 1;
    if (record.recognitionStatus !== 'ready') continue;
    const amount = amountKey(record);
    totals.recognizedCount += 1;
    totals.recognizedAmount += amount;
    if (isSpecialInvoice(record)) {
      totals.specialCount += 1;
      totals.specialAmount += amount;
    } else {
      totals.normalCount += 1;
      totals.normalAmount += amount;
    }
  }
  return totals;
}

function typeCellText(record) {
  if (text(record.invoiceType) === '') return '--';
  return isSpecialInvoice(record) ? '专票' : '普票';
}

// Turns an invoice a further quarter clockwise: the record and every page of its file alike.
export function turnRecord(record) {
  record.quarterTurns = quarterTurns(quarterTurns(record.quarterTurns) + 1);
  for (const page of Array.isArray(record.pages) ? record.pages : []) page.turns = record.quarterTurns;
}

export function buildRowHtml(record, duplicates) {
  const duplicate = isDuplicateRecord(record, duplicates);
  const classes = ['queue-item'];
  if (duplicate) classes.push('duplicate');
  else if (isIncompleteRecord(record)) classes.push('warn');
  const name = escapeHtml(record.name);
  const tail = invoiceNumberTail(record);
  const date = text(record.invoiceDate);
  const amount = isNumericInvoiceAmount(record.invoiceAmount)
    ? `${formatInvoiceAmount(record.invoiceAmount)}元`
    : '--';
  const status = rowStatusText(record, duplicates);
  let html = `<div class="${classes.join(' ')}" draggable="true" data-file-id="${escapeHtml(record.localFileId)}">`
    + `<div class="queue-cell cell-name" title="${name}">${name}</div>`
    + `<div class="queue-cell cell-type">${escapeHtml(typeCellText(record))}</div>`
    + `<div class="queue-cell cell-number">${escapeHtml(tail || '--')}</div>`
    + `<div class="queue-cell cell-date">${escapeHtml(date || '--')}</div>`
    + `<div class="queue-cell cell-amount">${escapeHtml(amount)}</div>`
    + `<div class="queue-cell cell-status">${escapeHtml(status)}</div>`
    + '<div class="queue-cell cell-actions">'
    // Only pages that were read can be turned.
    + `<button type="button" class="turn-btn" aria-label="旋转" title="旋转"${record.previewStatus === 'ready' && record.pages.length > 0 ? '' : ' disabled'}>${ICON_TURN}</button>`
    + `<button type="button" class="remove-btn delete-btn" aria-label="删除" title="删除">${ICON_TRASH}</button>`
    + `<span class="drag-icon" aria-hidden="true">${ICON_DRAG}</span>`
    + '</div>';
  const joined = companionsText(record);
  if (joined) {
    const names = escapeHtml(record.companions.map((file) => file.name).join('\n'));
    html += `<div class="meta-line joined-line" title="${names}">${escapeHtml(joined)}</div>`;
  }
  if (record.ext === 'data') {
    html += '<div class="meta-line data-line">只有发票数据（XML），没有可打印的版式文件</div>';
  }
  if (record.previewStatus === 'failed' && text(record.previewError) !== '') {
    const message = escapeHtml(record.previewError);
    html += `<div class="meta-line error-line" title="${message}">预览失败：${message}</div>`;
  }
  return `${html}</div>`;
}

export function createQueueService(ctx) {
  const { state, elements, services } = ctx;
  const doc = document;

  const dragImage = new Image();
  dragImage.src = TRANSPARENT_PIXEL;

  const hint = doc.createElement('div');
  hint.className = 'drag-tooltip';
  hint.textContent = '可按住拖动，调整发票顺序';
  doc.body.appendChild(hint);

  function queueRows() {
    return elements.queue ? Array.from(elements.queue.querySelectorAll('.queue-item')) : [];
  }

  function placeHint(row) {
    const rect = row.getBoundingClientRect();
    hint.style.fontSize = `${12 * getPageScale()}px`;
    const width = hint.offsetWidth;
    hint.style.top = `${rect.top}px`;
    hint.style.left = `${rect.left + rect.width / 2 - width / 2}px`;
  }

  function syncHintVisibility() {
    const active = elements.queue?.querySelector('.queue-item.row-active');
    hint.classList.toggle('visible', Boolean(active));
  }

  function setActiveRow(row) {
    for (const other of queueRows()) {
      if (other !== row) other.classList.remove('row-active');
    }
    if (row) {
      row.classList.add('row-active');
      placeHint(row);
    }
    syncHintVisibility();
  }

  function rowAtPoint(x, y) {
    if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
    const target = doc.elementFromPoint(x, y);
    const row = target && target.closest ? target.closest('.queue-item') : null;
    return row && elements.queue && elements.queue.contains(row) ? row : null;
  }

  function highlightAt(x, y) {
    setActiveRow(rowAtPoint(x, y));
  }

  function clearActiveRows() {
    for (const row of queueRows()) row.classList.remove('row-active');
    syncHintVisibility();
  }

  function setEmptyClass(empty) {
    doc.querySelector('.table-card')?.classList.toggle('is-empty', empty);
    doc.querySelector('.invoice-area')?.classList.toggle('is-empty', empty);
  }

  function insertEmptyCard() {
    const template = doc.getElementById('queue-empty-template');
    if (template && template.content) {
      elements.queue.appendChild(template.content.cloneNode(true));
    }
  }

  function setText(element, value) {
    if (element) element.textContent = String(value);
  }

  function renderSummary() {
    const totals = summarizeInvoices(state.files);
    setText(elements.recognizedCount, totals.recognizedCount);
    setText(elements.recognizedAmount, `${formatInvoiceAmount(totals.recognizedAmount)}元`);
    setText(elements.normalCount, totals.normalCount);
    setText(elements.normalAmount, `${formatInvoiceAmount(totals.normalAmount)}元`);
    setText(elements.specialCount, totals.specialCount);
    setText(elements.specialAmount, `${formatInvoiceAmount(totals.specialAmount)}元`);
    setText(elements.duplicateCount, totals.duplicateCount);
    setText(elements.unrecognizedCount, totals.unrecognizedCount);
  }

  function markActiveTab() {
    const position = Math.max(0, QUEUE_FILTERS.indexOf(state.queueFilter));
    elements.invoiceTabs.forEach((tab, index) => {
      tab.classList.toggle('active', index === position);
    });
  }

  // Rows of the last drawing by record, reused while their markup stays the same: during a batch
  // the queue is redrawn often, and parsing and laying out hundreds of rows each time holds the page.
  let rowCache = new Map();

  // The rows for `records`, in order: kept ones where their markup is unchanged, the others parsed
  // together in one go (one parse of many rows costs little more than one of a single row).
  function rowsFor(records, duplicates, keptRow) {
    const nextCache = new Map();
    const rows = new Array(records.length);
    const fresh = [];
    records.forEach((record, i) => {
      const id = record.localFileId;
      if (keptRow && id === state.dragFileId) {
        rows[i] = keptRow;
        return;
      }
      const html = buildRowHtml(record, duplicates);
      const cached = rowCache.get(id);
      if (cached && cached.html === html) {
        rows[i] = cached.row;
        cached.row.classList.remove('row-active');
        nextCache.set(id, cached);
      } else {
        fresh.push({ i, id, html });
      }
    });
    if (fresh.length > 0) {
      const holder = doc.createElement('div');
      holder.innerHTML = fresh.map((f) => f.html).join('');
      const parsed = Array.from(holder.children); // one element per row
      fresh.forEach((f, k) => {
        const row = parsed[k];
        wireRow(row, f.id);
        rows[f.i] = row;
        nextCache.set(f.id, { html: f.html, row });
      });
    }
    for (const [i, record] of records.entries()) {
      if (rows[i] !== keptRow) rows[i].classList.toggle('dragging', record.localFileId === state.dragFileId);
    }
    rowCache = nextCache;
    return rows;
  }

  // Puts `rows` into `queue` in this order and removes everything else, moving as few nodes as it
  // can (a long list is laid out again only where it changed); `kept` is never taken out.
  function placeRows(queue, rows, kept) {
    const wanted = new Set(rows);
    let cursor = queue.firstChild;
    const removeWhile = (test) => {
      while (cursor && test(cursor)) {
        const next = cursor.nextSibling;
        cursor.remove();
        cursor = next;
      }
    };
    for (const row of rows) {
      removeWhile((node) => node !== kept && !wanted.has(node));
      if (row === cursor) {
        cursor = cursor.nextSibling;
      } else if (row === kept) {
        // what stands before the kept row here comes later in the list
        removeWhile((node) => node !== kept);
        cursor = kept.nextSibling;
      } else {
        queue.insertBefore(row, cursor);
      }
    }
    removeWhile(() => true);
  }

  function renderQueue() {
    const queue = elements.queue;
    const activeId = queue?.querySelector('.queue-item.row-active')?.getAttribute('data-file-id') ?? null;
    setText(elements.fileCount, state.files.length);
    renderSummary();
    const duplicates = findDuplicateNumbers(state.files);
    markActiveTab();
    if (!queue) return;

    // The row being dragged is kept in the document: a drag whose source element
    // is removed never receives its drag end.
    let keptRow = null;
    if (state.dragFileId !== null) {
      keptRow = queueRows().find((row) => row.getAttribute('data-file-id') === state.dragFileId) ?? null;
    }

    const empty = state.files.length === 0;
    setEmptyClass(empty);
    if (empty) {
      rowCache = new Map();
      queue.replaceChildren();
      insertEmptyCard();
      syncHintVisibility();
      return;
    }

    const shown = filterRecords(state.files, state.queueFilter, duplicates);
    if (shown.length === 0) {
      rowCache = new Map();
      queue.replaceChildren();
      queue.insertAdjacentHTML(
        'beforeend',
        '<div class="queue-empty"><div class="queue-empty-tip">当前筛选暂无发票</div></div>',
      );
      syncHintVisibility();
      return;
    }

    if (keptRow && !shown.some((r) => r.localFileId === state.dragFileId)) keptRow = null;
    placeRows(queue, rowsFor(shown, duplicates, keptRow), keptRow);

    if (activeId !== null) {
      const row = queueRows().find((r) => r.getAttribute('data-file-id') === activeId);
      if (row) setActiveRow(row);
    }
    syncHintVisibility();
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

  function setCaption(button, caption) {
    if (!button) return;
    const label = button.querySelector('.btn-text');
    if (label) label.textContent = caption;
    else button.textContent = caption;
  }

  function setDisabled(element, disabled) {
    if (element) element.disabled = disabled;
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

  function applySort() {
    if (state.files.length === 0) return;
    const mode = elements.sortField ? elements.sortField.value : '';
    if (mode) {
      const placement = elements.unrecognizedPlacement ? elements.unrecognizedPlacement.value : 'bottom';
      state.files = sortInvoices(state.files, mode, placement);
    }
    services.preview.scheduleRebuild();
  }

  function moveInvoice(from, to) {
    const moved = moveRecord(state.files, from, to);
    if (moved) state.files = moved;
  }

  function indexOfRecord(id) {
    return state.files.findIndex((record) => record.localFileId === id);
  }

  function removeInvoice(id) {
    const index = indexOfRecord(id);
    if (index < 0) return;
    services.files.releaseRecords([state.files[index]]);
    state.files = state.files.filter((record) => record.localFileId !== id);
    state.isRecognizing = state.files.some((record) => record.recognitionStatus === 'recognizing');

    const row = queueRows().find((r) => r.getAttribute('data-file-id') === id);
    row?.remove();
    if (state.files.length === 0 && elements.queue) {
      elements.queue.innerHTML = '';
      insertEmptyCard();
      setEmptyClass(true);
    }
    setText(elements.fileCount, state.files.length);
    renderSummary();
    renderToolbarState();
    syncHintVisibility();
    services.preview.scheduleRebuild();
  }

  // The invoice's pages shown a quarter further clockwise: only the sheets change, the list and its
  // order, duplicates and totals stay as they are.
  function turnInvoice(id) {
    const record = state.files[indexOfRecord(id)];
    if (!record || record.previewStatus !== 'ready') return;
    turnRecord(record);
    services.preview.scheduleRebuild();
  }

  function finishDrag(row) {
    state.dragFileId = null;
    row?.classList.remove('dragging');
    doc.body.classList.remove('queue-dragging');
    if (state.dragDirty) {
      state.dragDirty = false;
      services.preview.scheduleRebuild();
    } else {
      renderQueue();
    }
  }

  function wireRow(row, id) {
    row.addEventListener('dragstart', (event) => {
      state.dragFileId = id;
      state.dragDirty = false;
      row.classList.add('dragging');
      doc.body.classList.add('queue-dragging', 'drag-hint-dismissed');
      highlightAt(event.clientX, event.clientY);
      const transfer = event.dataTransfer;
      if (transfer) {
        try {
          transfer.setDragImage(dragImage, 0, 0);
        } catch {
          // A drag without a custom image still works.
        }
        transfer.effectAllowed = 'move';
        transfer.setData('text/plain', id);
      }
    });
    row.addEventListener('dragover', (event) => {
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
      if (state.dragFileId === null || state.dragFileId === id) return;
      setActiveRow(row);
      const from = indexOfRecord(state.dragFileId);
      const to = indexOfRecord(id);
      if (from >= 0 && to >= 0 && from !== to) {
        moveInvoice(from, to);
        state.dragDirty = true;
        renderQueue();
      }
    });
    row.addEventListener('drop', (event) => {
      event.preventDefault();
      doc.body.classList.remove('queue-dragging');
    });
    row.addEventListener('dragend', () => finishDrag(row));
    row.addEventListener('mouseenter', () => placeHint(row));
    row.querySelector('.delete-btn')?.addEventListener('click', () => removeInvoice(id));
    row.querySelector('.turn-btn')?.addEventListener('click', () => turnInvoice(id));
  }

  // Document-wide drag handling, so that a release outside the rows is accepted.
  doc.addEventListener('drop', () => doc.body.classList.remove('queue-dragging'));
  doc.addEventListener('dragend', () => doc.body.classList.remove('queue-dragging'));
  doc.addEventListener('dragover', (event) => {
    if (state.dragFileId !== null) {
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
    }
    highlightAt(event.clientX, event.clientY);
  });
  if (elements.queue) {
    elements.queue.addEventListener('mousemove', (event) => highlightAt(event.clientX, event.clientY));
    elements.queue.addEventListener('mouseleave', clearActiveRows);
  }

  return {
    renderSummary,
    renderUploadState,
    renderToolbarState,
    renderQueue,
    applySort,
    formatInvoiceAmount,
    isNumericInvoiceAmount,
  };
}
