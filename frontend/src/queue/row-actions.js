// What a row does under the pointer: the hover mark and its hint, dragging a row to another place,
// turning an invoice and removing it. The table (queue.js) draws the rows and hands each one here.
import { quarterTurns } from '../workspace/utils.js';
import { getPageScale } from '../workspace/page-scaling.js';
import { moveRecord } from './sorting.js';

const TRANSPARENT_PIXEL =
  'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

// Turns an invoice a further quarter clockwise: the record and every page of its file alike.
export function turnRecord(record) {
  record.quarterTurns = quarterTurns(quarterTurns(record.quarterTurns) + 1);
  for (const page of Array.isArray(record.pages) ? record.pages : []) page.turns = record.quarterTurns;
}

// `table` is the list's drawing: renderQueue, renderSummary, queueRows and showEmpty.
export function createRowActions(ctx, table) {
  const { state, elements, services } = ctx;
  const doc = document;

  const dragImage = new Image();
  dragImage.src = TRANSPARENT_PIXEL;

  const hint = doc.createElement('div');
  hint.className = 'drag-tooltip';
  hint.textContent = '可按住拖动，调整发票顺序';
  doc.body.appendChild(hint);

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
    for (const other of table.queueRows()) {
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
    for (const row of table.queueRows()) row.classList.remove('row-active');
    syncHintVisibility();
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

    const row = table.queueRows().find((r) => r.getAttribute('data-file-id') === id);
    row?.remove();
    if (state.files.length === 0) table.showEmpty();
    if (elements.fileCount) elements.fileCount.textContent = String(state.files.length);
    table.renderSummary();
    services.toolbar.renderToolbarState();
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
      table.renderQueue();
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
      const moved = from !== to ? moveRecord(state.files, from, to) : null;
      if (moved) {
        state.files = moved;
        state.dragDirty = true;
        table.renderQueue();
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

  return { wireRow, setActiveRow, syncHintVisibility };
}
