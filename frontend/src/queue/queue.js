// queue/: the invoice list. Imports nothing of the other subsystems, only the workspace's shared
// helpers. The table is drawn here from the state; its rows (rows.js), their actions (row-actions.js),
// order (sorting.js), tabs and totals (totals.js) and the fields they read (invoice-fields.js) each
// have a module of their own.
import { formatInvoiceAmount } from './invoice-fields.js';
import { QUEUE_FILTERS, filterRecords, findDuplicateNumbers, summarizeInvoices } from './totals.js';
import { sortInvoices } from './sorting.js';
import { buildRowHtml } from './rows.js';
import { createRowActions } from './row-actions.js';

export function createQueueService(ctx) {
  const { state, elements, services } = ctx;
  const doc = document;

  function queueRows() {
    return elements.queue ? Array.from(elements.queue.querySelectorAll('.queue-item')) : [];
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

  function showEmpty() {
    if (!elements.queue) return;
    elements.queue.innerHTML = '';
    insertEmptyCard();
    setEmptyClass(true);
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

  const actions = createRowActions(ctx, { renderQueue, renderSummary, queueRows, showEmpty });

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
        actions.wireRow(row, f.id);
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
      actions.syncHintVisibility();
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
      actions.syncHintVisibility();
      return;
    }

    if (keptRow && !shown.some((r) => r.localFileId === state.dragFileId)) keptRow = null;
    placeRows(queue, rowsFor(shown, duplicates, keptRow), keptRow);

    if (activeId !== null) {
      const row = queueRows().find((r) => r.getAttribute('data-file-id') === activeId);
      if (row) actions.setActiveRow(row);
    }
    actions.syncHintVisibility();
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

  return { renderSummary, renderQueue, applySort };
}
