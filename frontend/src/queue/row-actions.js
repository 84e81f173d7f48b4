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

  // 份数 changed: only the sheets change, and the row's button shows the new count.
  function setCopies(id, value) {
    const record = state.files[indexOfRecord(id)];
    const copies = Number(value);
    if (!record || !Number.isInteger(copies) || copies < 1 || copies > 9) return;
    record.copies = copies;
    const button = table.queueRows().find((r) => r.getAttribute('data-file-id') === id)?.querySelector('.copies-btn');
    if (button) {
      button.textContent = `${copies}份`;
      button.dataset.copies = String(copies);
    }
    services.preview.scheduleRebuild();
  }

  // One 份数 chooser for the whole list, opened under the row's button.
  const chooser = doc.createElement('div');
  chooser.className = 'copies-menu';
  chooser.setAttribute('role', 'listbox');
  chooser.setAttribute('aria-label', '份数');
  chooser.hidden = true;
  chooser.innerHTML = Array.from({ length: 9 }, (_, i) => i + 1)
    .map((n) => `<button type="button" role="option" data-copies="${n}">${n}份</button>`).join('');
  doc.body.appendChild(chooser);
  let chooserFor = null; // { id, button }

  function closeChooser(refocus) {
    if (!chooserFor) return;
    const { button } = chooserFor;
    chooserFor = null;
    chooser.hidden = true;
    if (refocus && button.isConnected) button.focus();
  }

  function openChooser(id, button) {
    if (chooserFor?.button === button) {
      closeChooser(true);
      return;
    }
    chooserFor = { id, button };
    const current = button.dataset.copies;
    for (const option of chooser.children) {
      const on = option.dataset.copies === current;
      option.classList.toggle('current', on);
      option.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    chooser.hidden = false;
    // outside the scaled frame: scaled as the frame is
    chooser.style.transformOrigin = '0 0';
    chooser.style.transform = `scale(${getPageScale()})`;
    const rect = button.getBoundingClientRect();
    const size = chooser.getBoundingClientRect();
    const below = rect.bottom + 2;
    const fits = below + size.height <= window.innerHeight;
    chooser.style.top = `${fits ? below : Math.max(0, rect.top - 2 - size.height)}px`;
    chooser.style.left = `${Math.max(0, Math.min(rect.left, window.innerWidth - size.width))}px`;
    chooser.querySelector('.current')?.focus();
  }

  chooser.addEventListener('click', (event) => {
    const option = event.target.closest?.('[data-copies]');
    if (!option || !chooserFor) return;
    const { id } = chooserFor;
    closeChooser(true);
    setCopies(id, option.dataset.copies);
  });
  chooser.addEventListener('keydown', (event) => {
    const options = Array.from(chooser.children);
    const at = options.indexOf(doc.activeElement);
    if (event.key === 'Escape') {
      event.preventDefault();
      closeChooser(true);
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      options[(Math.max(0, at) + step + options.length) % options.length].focus();
    }
  });
  doc.addEventListener('mousedown', (event) => {
    if (chooserFor && !chooser.contains(event.target) && event.target !== chooserFor.button) closeChooser(false);
  });
  window.addEventListener('resize', () => closeChooser(false));
  // any scroll moves the button away from the chooser
  doc.addEventListener('scroll', (event) => { if (!chooser.contains(event.target)) closeChooser(false); }, true);

  // A row picked: marked, and its invoice's boxes on the sheets shown.
  function pickRow(id) {
    state.selectedFileId = id;
    markSelectedRow(id, false);
    services.preview.markSelectedSlots(id, true);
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
    const copies = row.querySelector('.copies-btn');
    copies?.addEventListener('click', () => openChooser(id, copies));
    row.addEventListener('click', (event) => {
      if (event.target.closest?.('button, select, input, a')) return;
      pickRow(id);
    });
  }

  // The row of the picked invoice marked (its class row-selected); with `reveal`, scrolled into view.
  function markSelectedRow(id, reveal) {
    let picked = null;
    for (const row of table.queueRows()) {
      const on = id !== null && id !== undefined && row.getAttribute('data-file-id') === id;
      row.classList.toggle('row-selected', on);
      if (on) picked = row;
    }
    if (reveal && picked) picked.scrollIntoView({ block: 'nearest', inline: 'nearest' });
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

  return { wireRow, setActiveRow, syncHintVisibility, markSelectedRow };
}
