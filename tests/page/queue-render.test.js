// @vitest-environment happy-dom
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { createQueueService } from '../../frontend/src/queue/queue.js';
import { createToolbarService } from '../../frontend/src/workspace/toolbar.js';
import { createFilesService } from '../../frontend/src/import/files.js';
import { createTestContext, makeRecord } from './support/workspace-dom.js';

let ctx;
let queue;
let toolbar;
let preview;

function rows() {
  return Array.from(document.querySelectorAll('#queue .queue-item'));
}

function rowCells(row) {
  return Array.from(row.querySelectorAll('.queue-cell')).map((c) => c.textContent);
}

function text(id) {
  return document.getElementById(id).textContent;
}

beforeEach(() => {
  preview = { scheduleRebuild: vi.fn() };
  ctx = createTestContext({ preview });
  ctx.apis.ReleaseInvoiceFiles = vi.fn(() => Promise.resolve(null));
  queue = createQueueService(ctx);
  ctx.services.queue = queue;
  toolbar = createToolbarService(ctx);
  ctx.services.toolbar = toolbar;
  ctx.services.files = createFilesService(ctx);
});

describe('queue rendering', () => {
  test('an empty list shows the template card under any tab and hides header and totals', () => {
    for (const filter of ['all', 'duplicate', 'unrecognized']) {
      ctx.state.queueFilter = filter;
      queue.renderQueue();
      expect(document.querySelector('#queue .queue-empty-card')).not.toBeNull();
      expect(document.querySelector('#queue').textContent).toContain('本地处理，打印不连网');
      expect(document.querySelector('.table-card').classList.contains('is-empty')).toBe(true);
      expect(document.querySelector('.invoice-area').classList.contains('is-empty')).toBe(true);
    }
  });

  test('rows show their cells, duplicates across codes are marked and both counted', () => {
    ctx.state.files = [
      makeRecord({ name: 'a.pdf', invoiceCode: '011', invoiceNumber: '24320000000000123456', invoiceType: '01', invoiceAmount: 1234567.5 }),
      makeRecord({ name: 'b.pdf', invoiceCode: '022', invoiceNumber: '24320000000000123456', invoiceType: '10', invoiceAmount: 0 }),
      makeRecord({
        name: '<坏>.pdf', invoiceType: '', invoiceNumber: '', invoiceDate: '', invoiceAmount: null,
        recognitionStatus: 'unrecognized', previewStatus: 'failed', previewError: '文件已损坏',
      }),
    ];
    queue.renderQueue();
    const [a, b, bad] = rows();
    expect(rowCells(a).slice(0, 6)).toEqual(['a.pdf', '专票', '123456', '2024-05-01', '1,234,567.50元', '重复']);
    // 份数: one copy unless chosen
    expect(a.querySelector('.cell-actions .copies-btn').textContent).toBe('1份');
    expect(rowCells(b).slice(1, 6)).toEqual(['普票', '123456', '2024-05-01', '0.00元', '重复']);
    expect(a.classList.contains('duplicate') && b.classList.contains('duplicate')).toBe(true);
    expect(rowCells(bad).slice(0, 6)).toEqual(['<坏>.pdf', '--', '--', '--', '--', '未识别']);
    expect(bad.classList.contains('warn')).toBe(true);
    expect(bad.querySelector('.error-line').textContent).toBe('预览失败：文件已损坏');
    expect(a.getAttribute('draggable')).toBe('true');
    expect(a.querySelector('.delete-btn').getAttribute('aria-label')).toBe('删除');

    expect(text('file-count')).toBe('3');
    expect(text('duplicate-count')).toBe('2');
    expect(text('unrecognized-count')).toBe('1');
    expect(text('recognized-count')).toBe('2');
    expect(text('recognized-amount')).toBe('1,234,567.50元');
    expect(text('special-amount')).toBe('1,234,567.50元');
    expect(text('normal-amount')).toBe('0.00元');
  });

  test('tabs filter the rows, mark the active tab and show the tip when nothing passes', () => {
    ctx.state.files = [makeRecord({ name: 'x' }), makeRecord({ name: 'y', recognitionStatus: 'unrecognized' })];
    ctx.state.queueFilter = 'duplicate';
    queue.renderQueue();
    expect(document.querySelector('#queue .queue-empty-tip').textContent).toBe('当前筛选暂无发票');
    expect(ctx.elements.invoiceTabs.map((t) => t.classList.contains('active'))).toEqual([false, true, false, false]);
    expect(document.querySelector('.table-card').classList.contains('is-empty')).toBe(false);

    ctx.state.queueFilter = 'unrecognized';
    queue.renderQueue();
    expect(rows().map((r) => r.querySelector('.cell-name').textContent)).toEqual(['y']);
    expect(ctx.elements.invoiceTabs.map((t) => t.classList.contains('active'))).toEqual([false, false, false, true]);
  });

  test('removing one duplicate releases the host copy of its file and clears the other mark at the next redraw', () => {
    const pages = [{ key: 'one:1', pageNo: 1 }];
    ctx.state.files = [
      makeRecord({ name: 'one', invoiceNumber: 'SAME', pages, fileId: 'host-one' }),
      makeRecord({ name: 'two', invoiceNumber: 'SAME', fileId: 'host-two' }),
    ];
    queue.renderQueue();
    rows()[0].querySelector('.delete-btn').click();
    expect(ctx.apis.ReleaseInvoiceFiles).toHaveBeenCalledWith(['host-one']);
    expect(ctx.state.files.map((r) => r.name)).toEqual(['two']);
    expect(rows().length).toBe(1);
    expect(text('file-count')).toBe('1');
    expect(text('duplicate-count')).toBe('0');
    expect(preview.scheduleRebuild).toHaveBeenCalledTimes(1);
    queue.renderQueue();
    expect(rows()[0].querySelector('.cell-status').textContent).toBe('正常');
    expect(rows()[0].classList.contains('duplicate')).toBe(false);
  });

  test('旋转 turns every page of its invoice a quarter clockwise, round to upright; list, duplicates and totals stay', () => {
    const pages = [{ key: 'two:1', pageNo: 1, turns: 2 }, { key: 'two:2', pageNo: 2, turns: 2 }];
    ctx.state.files = [
      makeRecord({ name: 'one', invoiceNumber: 'SAME', invoiceAmount: 10 }),
      makeRecord({ name: 'two', invoiceNumber: 'SAME', invoiceAmount: 20, pages, quarterTurns: 2 }),
      makeRecord({ name: 'failed', previewStatus: 'failed', previewError: '文件已损坏', recognitionStatus: 'unrecognized' }),
    ];
    queue.renderQueue();
    const before = { rows: rows().map(rowCells), totals: ['duplicate-count', 'recognized-amount'].map(text) };
    const turn = rows()[1].querySelector('.turn-btn');
    expect([turn.getAttribute('aria-label'), turn.getAttribute('title'), turn.disabled]).toEqual(['旋转', '旋转', false]);
    const seen = [];
    for (let i = 0; i < 3; i += 1) {
      rows()[1].querySelector('.turn-btn').click();
      seen.push([ctx.state.files[1].quarterTurns, ...pages.map((page) => page.turns)]);
      queue.renderQueue();
    }
    expect(seen).toEqual([[3, 3, 3], [0, 0, 0], [1, 1, 1]]);
    expect(preview.scheduleRebuild).toHaveBeenCalledTimes(3);
    expect(ctx.state.files.map((r) => r.name)).toEqual(['one', 'two', 'failed']);
    expect(ctx.state.files[0].quarterTurns).toBeUndefined();
    expect({ rows: rows().map(rowCells), totals: ['duplicate-count', 'recognized-amount'].map(text) }).toEqual(before);
    // a file whose pages could not be read has nothing to turn
    const failed = rows()[2].querySelector('.turn-btn');
    expect(failed.disabled).toBe(true);
    failed.click();
    expect(preview.scheduleRebuild).toHaveBeenCalledTimes(3);
  });

  test('份数 sets the copies the sheets repeat; the totals count the invoice once; a click on a row picks it and shows it on the sheets', () => {
    preview.markSelectedSlots = vi.fn();
    ctx.state.files = [makeRecord({ name: 'one', invoiceAmount: 10 }), makeRecord({ name: 'two', invoiceAmount: 20 })];
    queue.renderQueue();
    const totals = () => ['recognized-count', 'recognized-amount'].map(text);
    const before = totals();
    const chooser = document.querySelector('.copies-menu');
    expect(chooser.hidden).toBe(true);
    rows()[1].querySelector('.copies-btn').click();
    expect(chooser.hidden).toBe(false);
    expect([...chooser.querySelectorAll('[data-copies]')].map((o) => o.textContent)).toEqual(
      ['1份', '2份', '3份', '4份', '5份', '6份', '7份', '8份', '9份'],
    );
    expect(chooser.querySelector('.current').textContent).toBe('1份');
    chooser.querySelector('[data-copies="3"]').click();
    expect(chooser.hidden).toBe(true);
    expect(ctx.state.files.map((r) => r.copies)).toEqual([undefined, 3]);
    expect(preview.scheduleRebuild).toHaveBeenCalledTimes(1);
    expect(rows()[1].querySelector('.copies-btn').textContent).toBe('3份');
    queue.renderQueue();
    expect(rows()[1].querySelector('.copies-btn').textContent).toBe('3份');
    // opened again, it shows the count chosen; Escape closes it and changes nothing
    rows()[1].querySelector('.copies-btn').click();
    expect(chooser.querySelector('.current').textContent).toBe('3份');
    chooser.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(chooser.hidden).toBe(true);
    expect(preview.scheduleRebuild).toHaveBeenCalledTimes(1);
    expect(totals()).toEqual(before);

    rows()[1].querySelector('.cell-name').click();
    const id = ctx.state.files[1].localFileId;
    expect(ctx.state.selectedFileId).toBe(id);
    expect(preview.markSelectedSlots).toHaveBeenCalledWith(id, true);
    expect(rows().map((row) => row.classList.contains('row-selected'))).toEqual([false, true]);
    // the mark stays through a redraw
    queue.renderQueue();
    expect(rows().map((row) => row.classList.contains('row-selected'))).toEqual([false, true]);
  });

  test('deleting the last record shows the empty card and disables export at once', () => {
    ctx.state.files = [makeRecord({ recognitionStatus: 'recognizing' })];
    ctx.state.isRecognizing = true;
    ctx.state.previewPages = [{ orientation: 'portrait', slots: [], dividers: [] }];
    queue.renderQueue();
    toolbar.renderToolbarState();
    expect(ctx.elements.exportDataButton.disabled).toBe(false);
    rows()[0].querySelector('.delete-btn').click();
    expect(ctx.state.isRecognizing).toBe(false);
    expect(document.querySelector('#queue .queue-empty-card')).not.toBeNull();
    expect(document.querySelector('.table-card').classList.contains('is-empty')).toBe(true);
    expect(ctx.elements.exportDataButton.disabled).toBe(true);
    expect(ctx.elements.sortField.disabled).toBe(true);
    // the sheets go only when the scheduled rebuild finds nothing to compose
    expect(ctx.elements.printButton.disabled).toBe(false);
  });

  test('a row tells what the invoice prints in its tooltip and says when its total is not the code\'s; the footer adds 价税合计', () => {
    ctx.state.files = [
      makeRecord({
        name: 'a.pdf', invoiceNumber: '1', invoiceType: '32', invoiceAmount: 500, category: '发票', sellerName: '乙公司',
        sellerTaxId: '91440101MA5C000000', buyerName: '甲公司', totalWithTax: 580, amountMismatch: 580,
      }),
      makeRecord({ name: 'b.png', invoiceNumber: '2', invoiceType: '32', invoiceAmount: 45 }),
    ];
    queue.renderQueue();
    expect(text('with-tax-item')).toContain('价税合计');
    expect(document.getElementById('with-tax-item').hidden).toBe(false);
    const [a, b] = rows();
    expect(a.querySelector('.cell-name').getAttribute('title'))
      .toBe('a.pdf\n类别：发票\n销售方：乙公司 91440101MA5C000000\n购买方：甲公司\n价税合计：580.00元');
    expect(a.querySelector('.mismatch-line').textContent).toBe('票面金额与二维码不一致（票面 580.00元，二维码 500.00元）');
    expect(rowCells(a)[4]).toBe('500.00元');
    expect(text('with-tax-amount')).toBe('580.00元');
    expect(b.querySelector('.cell-name').getAttribute('title')).toBe('b.png');
    expect(b.querySelector('.mismatch-line')).toBeNull();

    ctx.state.files = [ctx.state.files[1]];
    queue.renderQueue();
    expect(document.getElementById('with-tax-item').hidden).toBe(true);
  });
});

describe('toolbar and upload hint', () => {
  test('buttons follow sheets, files, the import and the busy flags', () => {
    const { state, elements } = ctx;
    toolbar.renderToolbarState();
    expect([elements.downloadButton, elements.printButton, elements.exportDataButton].map((b) => b.disabled))
      .toEqual([true, true, true]);
    expect(elements.sortField.disabled).toBe(true);

    state.files = [makeRecord()];
    state.previewPages = [{ orientation: 'portrait', slots: [], dividers: [] }];
    toolbar.renderToolbarState();
    expect([elements.downloadButton, elements.printButton, elements.exportDataButton].map((b) => b.disabled))
      .toEqual([false, false, false]);
    expect(elements.sortField.disabled).toBe(false);
    expect(elements.clearButton.disabled).toBe(false);

    state.isUploading = true;
    state.isRecognizing = true;
    toolbar.renderToolbarState();
    expect([elements.downloadButton, elements.printButton, elements.exportDataButton].map((b) => b.disabled))
      .toEqual([true, true, true]);
    expect(elements.sortField.disabled).toBe(true);

    state.isUploading = false;
    state.isRecognizing = false;
    state.isPrinting = true;
    toolbar.renderToolbarState();
    expect(elements.printButton.querySelector('.btn-text').textContent).toBe('打印中...');
    expect(elements.downloadButton.querySelector('.btn-text').textContent).toBe('下载PDF');
    expect(elements.exportDataButton.disabled).toBe(true);
    expect(elements.printButton.querySelector('svg')).not.toBeNull();
    expect(elements.printButton.disabled).toBe(true);
    // once the host sends, the button shows how far it got and stops the print
    for (const [progress, caption] of [[{ sent: 3, total: 50 }, '打印中 3/50'], [{ sent: 0, total: 0 }, '打印中...']]) {
      state.printProgress = progress;
      toolbar.renderToolbarState();
      expect(elements.printButton.querySelector('.btn-text').textContent).toBe(caption);
      expect(elements.printButton.disabled).toBe(false);
    }
    state.printProgress = null;

    state.isPrinting = false;
    state.isDownloading = true;
    state.isExporting = true;
    toolbar.renderToolbarState();
    expect(elements.downloadButton.querySelector('.btn-text').textContent).toBe('生成中...');
    expect(elements.exportDataButton.querySelector('.btn-text').textContent).toBe('导出中...');
  });

  test('the hint under the drop zone', () => {
    const { state, elements } = ctx;
    const sub = elements.uploadSub;
    toolbar.renderUploadState();
    expect([sub.textContent, sub.className]).toEqual(['或点击选择本地文件（支持多选）', 'upload-sub empty']);
    state.files = [makeRecord(), makeRecord(), makeRecord(), makeRecord(), makeRecord()];
    state.isUploading = true;
    state.uploadTotal = 5;
    state.uploadDone = 2;
    toolbar.renderUploadState();
    expect([sub.textContent, sub.className]).toEqual(['正在处理 2/5 个文件...', 'upload-sub busy']);
    state.isUploading = false;
    toolbar.renderUploadState();
    expect([sub.textContent, sub.className]).toEqual(['已上传5/5个文件', 'upload-sub']);
  });
});

describe('sorting through the controls', () => {
  test('applySort sorts by the selects and schedules a rebuild without redrawing', () => {
    ctx.state.files = [
      makeRecord({ name: 's', invoiceType: '01', invoiceDate: '2024-01-01' }),
      makeRecord({ name: 'n', invoiceType: '10', invoiceDate: '2024-06-01' }),
    ];
    ctx.elements.sortField.value = 'type-date';
    queue.applySort();
    expect(ctx.state.files.map((r) => r.name)).toEqual(['n', 's']);
    expect(preview.scheduleRebuild).toHaveBeenCalledTimes(1);
    expect(rows().length).toBe(0);

    ctx.elements.sortField.value = 'date-only';
    queue.applySort();
    expect(ctx.state.files.map((r) => r.name)).toEqual(['s', 'n']);
  });

  test('with no records nothing happens', () => {
    queue.applySort();
    expect(preview.scheduleRebuild).not.toHaveBeenCalled();
  });
});

describe('row dragging', () => {
  function dragEvent(type) {
    const event = new Event(type, { bubbles: true, cancelable: true });
    event.dataTransfer = {
      data: {},
      setData(kind, value) { this.data[kind] = value; },
      setDragImage: vi.fn(),
      effectAllowed: '',
      dropEffect: '',
    };
    return event;
  }

  function rowNames() {
    return rows().map((r) => r.querySelector('.cell-name').textContent);
  }

  test('dragging the first of three rows onto the third gives second, third, first and rebuilds once', () => {
    ctx.state.files = ['first', 'second', 'third'].map((name) => makeRecord({ name }));
    queue.renderQueue();
    const dragged = rows()[0];
    const start = dragEvent('dragstart');
    dragged.dispatchEvent(start);
    expect(ctx.state.dragFileId).toBe(ctx.state.files[0].localFileId);
    expect(start.dataTransfer.data['text/plain']).toBe(ctx.state.dragFileId);
    expect(start.dataTransfer.effectAllowed).toBe('move');
    expect(start.dataTransfer.setDragImage).toHaveBeenCalledWith(expect.anything(), 0, 0);
    expect(document.body.classList.contains('queue-dragging')).toBe(true);
    expect(document.body.classList.contains('drag-hint-dismissed')).toBe(true);

    const over = dragEvent('dragover');
    rows()[2].dispatchEvent(over);
    expect(over.defaultPrevented).toBe(true);
    expect(ctx.state.files.map((r) => r.name)).toEqual(['second', 'third', 'first']);
    expect(rowNames()).toEqual(['second', 'third', 'first']);
    // the dragged row element stays in the document so that its drag end arrives
    expect(rows()[2]).toBe(dragged);
    expect(dragged.classList.contains('dragging')).toBe(true);

    dragged.dispatchEvent(dragEvent('drop'));
    dragged.dispatchEvent(dragEvent('dragend'));
    expect(ctx.state.dragFileId).toBeNull();
    expect(ctx.state.dragDirty).toBe(false);
    expect(document.body.classList.contains('queue-dragging')).toBe(false);
    expect(document.body.classList.contains('drag-hint-dismissed')).toBe(true);
    expect(preview.scheduleRebuild).toHaveBeenCalledTimes(1);
  });

  test('dragging a row over itself only redraws the queue', () => {
    ctx.state.files = ['a', 'b'].map((name) => makeRecord({ name }));
    queue.renderQueue();
    const row = rows()[0];
    row.dispatchEvent(dragEvent('dragstart'));
    row.dispatchEvent(dragEvent('dragover'));
    row.dispatchEvent(dragEvent('dragend'));
    expect(ctx.state.files.map((r) => r.name)).toEqual(['a', 'b']);
    expect(preview.scheduleRebuild).not.toHaveBeenCalled();
    expect(rows()[0].classList.contains('dragging')).toBe(false);
  });

  test('a redraw keeps rows whose content is unchanged and replaces the others', () => {
    ctx.state.files = ['a', 'b', 'c'].map((name) => makeRecord({ name }));
    queue.renderQueue();
    const [a, b, c] = rows();
    a.classList.add('row-active');
    ctx.state.files[1] = { ...ctx.state.files[1], recognitionStatus: 'unrecognized', recognitionError: '未识别到发票二维码' };
    ctx.state.files.splice(2, 1);
    queue.renderQueue();
    expect(rows()[0]).toBe(a);
    expect(rows()[1]).not.toBe(b);
    expect(rows()[1].textContent).toContain('未识别');
    expect(rows()).not.toContain(c);
    // the active row stays marked, and a kept row still answers its own events
    expect(a.classList.contains('row-active')).toBe(true);
    // a new order moves the same rows
    const second = rows()[1];
    ctx.state.files.reverse();
    queue.renderQueue();
    expect(rows()).toEqual([second, a]);
    a.dispatchEvent(dragEvent('dragstart'));
    expect(ctx.state.dragFileId).toBe(ctx.state.files[1].localFileId);
    a.dispatchEvent(dragEvent('dragend'));
  });

  test('indices are positions in the whole list while a filter hides rows', () => {
    ctx.state.files = [
      makeRecord({ name: 'u1', recognitionStatus: 'unrecognized' }),
      makeRecord({ name: 'ok' }),
      makeRecord({ name: 'u2', recognitionStatus: 'unrecognized' }),
    ];
    ctx.state.queueFilter = 'unrecognized';
    queue.renderQueue();
    expect(rowNames()).toEqual(['u1', 'u2']);
    rows()[1].dispatchEvent(dragEvent('dragstart'));
    rows()[0].dispatchEvent(dragEvent('dragover'));
    expect(ctx.state.files.map((r) => r.name)).toEqual(['u2', 'u1', 'ok']);
    expect(rowNames()).toEqual(['u2', 'u1']);
  });

  test('the drag hint is one element in the body', () => {
    const hints = document.querySelectorAll('body > .drag-tooltip');
    expect(hints.length).toBe(1);
    expect(hints[0].textContent).toBe('可按住拖动，调整发票顺序');
  });
});
