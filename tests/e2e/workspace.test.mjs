// The workspace in the real web view: layout at the design size and scaled, the queue with records put
// into the page state, the custom selects, the contact card and the window key handler.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { BUILD, startHost, sleep, waitFor } from './lib/host.mjs';

const ARTIFACTS = process.env.TQ_E2E_ARTIFACTS || join(BUILD, 'e2e-artifacts');

async function waitForWorkspace(page) {
  await waitFor(() => page.evaluate(() => !!window.tqWorkspace && !!document.querySelector('.custom-select-trigger')),
    20000, 'the workspace start-up');
  await scaleSettled(page);
}

// The workspace scaled to the current window size (the resize handler applies it after a short
// debounce).
async function scaleSettled(page) {
  await waitFor(() => page.evaluate(() => {
    const frame = document.querySelector('.app-frame');
    const scale = Math.min(1, window.innerWidth / 1440, window.innerHeight / 994);
    const applied = Number(/scale\(([^)]+)\)/.exec(frame.style.transform)?.[1]);
    return Math.abs(applied - scale) < 1e-6 && Math.abs(parseFloat(frame.style.width) - window.innerWidth / scale) < 0.01;
  }), 10000, 'the workspace scaled to the window');
}

// Reads until the value is the expected one, for at most 10 s, then asserts the last reading.
async function expectEventually(read, expected, message) {
  const deadline = Date.now() + 10000;
  let value = await read();
  while (!isDeepStrictEqual(value, expected) && Date.now() < deadline) {
    await sleep(20);
    value = await read();
  }
  assert.deepEqual(value, expected, message);
}

// Puts records into the page state and redraws, as an import would leave them.
async function setRecords(page, records) {
  await page.evaluate((list) => {
    const { state, services } = window.tqWorkspace;
    let n = 0;
    state.files = list.map((fields) => {
      n += 1;
      return {
        localFileId: `rec-${n}`, sourceIndex: n - 1, name: `发票${n}.pdf`, file: null, ext: 'pdf',
        previewStatus: 'ready', pages: [], invoiceType: '10', invoiceCode: '', invoiceDate: '2024-05-01',
        invoiceNumber: `2432000000000000${String(n).padStart(4, '0')}`, invoiceAmount: 100, invoiceCheckCode: '',
        qrRawText: '', previewError: '', recognitionError: '', recognitionStatus: 'ready', ...fields,
      };
    });
    state.queueFilter = 'all';
    services.renderAll();
  }, records);
}

function queueView(page) {
  return page.evaluate(() => ({
    rows: Array.from(document.querySelectorAll('#queue .queue-item')).map((row) => ({
      cells: Array.from(row.querySelectorAll('.queue-cell')).slice(0, 6).map((c) => c.textContent),
      classes: row.className,
    })),
    tip: document.querySelector('#queue .queue-empty-tip')?.textContent ?? null,
    emptyCard: !!document.querySelector('#queue .queue-empty-card'),
    counts: ['file-count', 'duplicate-count', 'unrecognized-count'].map((id) => document.getElementById(id).textContent),
    totals: ['recognized-count', 'recognized-amount', 'normal-count', 'normal-amount', 'special-count', 'special-amount']
      .map((id) => document.getElementById(id).textContent),
  }));
}

const names = (view) => view.rows.map((r) => r.cells[0]);

describe('workspace layout', () => {
  for (const [width, height] of [[1440, 994], [1024, 768]]) {
    test(`the empty workspace at ${width} x ${height}`, async () => {
      const host = await startHost({ scenario: { windowSize: [width, height] } });
      try {
        const { page } = host;
        await waitForWorkspace(page);
        const r = await page.evaluate(() => {
          const box = (sel) => {
            const el = typeof sel === 'string' ? document.querySelector(sel) : sel;
            if (!el) return null;
            const b = el.getBoundingClientRect();
            return { x: b.left, y: b.top, w: b.width, h: b.height, shown: getComputedStyle(el).display !== 'none' && b.width > 0 };
          };
          return {
            inner: [window.innerWidth, window.innerHeight],
            transform: document.querySelector('.app-frame').style.transform,
            invoiceArea: box('.invoice-area'),
            sidePanel: box('.side-panel'),
            toolbar: box('.list-toolbar'),
            tableCard: box('.table-card'),
            head: box('.queue-table-head'),
            summary: box('#queue-summary'),
            emptyCard: box('#queue .queue-empty-card'),
            dropzone: box('#upload-dropzone'),
            previewCard: box('.preview-card'),
            emptyBox: box('#empty-box'),
            pageList: box('#page-list'),
            serviceCard: box('#service-card'),
            overlay: box('#global-drop-overlay'),
            placement: box('#unrecognized-placement'),
            sortTrigger: box('.custom-select-trigger--sort'),
            layoutTrigger: box('.custom-select-trigger--layout'),
            texts: {
              pageCount: document.getElementById('page-count').textContent,
              uploadSub: document.getElementById('upload-sub').textContent,
              zoom: document.getElementById('zoom-text').textContent,
              sort: document.querySelector('.custom-select-trigger--sort').textContent,
              layout: document.querySelector('.custom-select-trigger--layout').textContent,
              tabs: Array.from(document.querySelectorAll('.invoice-tab')).map((t) => t.textContent.trim()),
              buttons: ['download-button', 'export-data-button', 'print-button'].map((id) => document.getElementById(id).textContent.trim()),
            },
            disabled: ['download-button', 'export-data-button', 'print-button'].map((id) => document.getElementById(id).disabled),
            sortDisabled: document.querySelector('.custom-select-trigger--sort').classList.contains('is-disabled'),
            scrollable: [document.documentElement.scrollHeight <= window.innerHeight, document.documentElement.scrollWidth <= window.innerWidth],
          };
        });
        const s = Math.min(1, width / 1440, height / 994);
        assert.deepEqual(r.inner, [width, height]);
        // the style serialises the factor with six digits
        assert.ok(Math.abs(Number(/scale\(([^)]+)\)/.exec(r.transform)[1]) - s) < 1e-5, r.transform);
        const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 1.5, `${what}: ${a} vs ${b}`);
        // two columns, 67 % and 33 % of the frame, together exactly the window width
        near(r.invoiceArea.w, width * 0.67, 'left column');
        near(r.sidePanel.w, width * 0.33, 'right column');
        near(r.invoiceArea.h, height, 'left column height');
        near(r.toolbar.h, 70 * s, 'toolbar row');
        near(r.tableCard.x, 16 * s, 'queue card margin');
        near(r.tableCard.y, 86 * s, 'queue card top');
        near(r.tableCard.y + r.tableCard.h, height - 16 * s, 'queue card bottom without the summary');
        assert.equal(r.head.shown, false);
        assert.equal(r.summary.shown, false);
        assert.ok(r.emptyCard.shown);
        assert.ok(r.dropzone.h >= 152 * s - 1);
        assert.ok(r.emptyBox.shown);
        assert.equal(r.pageList.shown, false);
        assert.equal(r.serviceCard.shown, false);
        assert.equal(r.overlay.shown, false);
        assert.equal(r.placement.shown, false);
        near(r.sortTrigger.h, 40 * s, 'sort trigger height');
        assert.ok(r.sortTrigger.w >= 140 * s - 1);
        assert.deepEqual(r.texts, {
          pageCount: '共 0 页',
          uploadSub: '或点击选择本地文件（支持多选）',
          zoom: '100%',
          sort: '仅按日期排序',
          layout: 'A4纸２张发票',
          tabs: ['全部 0', '重复 0', '已处理 0', '未识别 0'],
          buttons: ['下载PDF', '导出表格', '一键打印'],
        });
        assert.deepEqual(r.disabled, [true, true, true]);
        assert.equal(r.sortDisabled, true);
        assert.deepEqual(r.scrollable, [true, true]);
        // the regions must lie inside the window: nothing cut off at the right or bottom
        for (const key of ['sidePanel', 'previewCard', 'dropzone', 'layoutTrigger']) {
          assert.ok(r[key].x + r[key].w <= width + 0.5 && r[key].y + r[key].h <= height + 0.5, key);
        }

        mkdirSync(ARTIFACTS, { recursive: true });
        await page.screenshot({ path: join(ARTIFACTS, `workspace-empty-${width}x${height}.png`) });
        await setRecords(page, [
          { name: '餐饮发票.pdf', invoiceType: '10', invoiceNumber: '24320000000000123456', invoiceAmount: 1234.5 },
          { name: '专票-办公用品.pdf', invoiceType: '01', invoiceNumber: '24320000000000000001', invoiceCode: 'X', invoiceAmount: 88 },
          { name: '重复的发票.pdf', invoiceNumber: '24320000000000000001', invoiceAmount: 88 },
          { name: '扫描件.png', invoiceType: '', invoiceNumber: '', invoiceDate: '', invoiceAmount: null, recognitionStatus: 'unrecognized', previewStatus: 'failed', previewError: '图片解码失败' },
          { name: '正在处理.pdf', recognitionStatus: 'recognizing', invoiceAmount: null },
        ]);
        // Where an element lies, if it is shown at all (screenshots are kept for a person to look at).
        const shown = (selector) => page.evaluate((sel) => [...document.querySelectorAll(sel)].map((el) => {
          const box = el.getBoundingClientRect();
          const style = getComputedStyle(el);
          const visible = box.width > 0 && box.height > 0 && style.visibility !== 'hidden' && style.display !== 'none'
            && Number(style.opacity) > 0;
          return visible && { x: box.x, y: box.y, w: box.width, h: box.height, text: el.textContent.trim() };
        }), selector);
        const inWindow = (box) => box && box.x >= -0.5 && box.y >= -0.5 && box.x + box.w <= width + 0.5 && box.y + box.h <= height + 0.5;

        // the five rows are listed inside the window, each with its delete button
        const rows = await waitFor(async () => {
          const boxes = await shown('#queue .queue-item');
          return boxes.length === 5 && boxes.every(Boolean) ? boxes : null;
        }, 10000, 'the five rows');
        for (const row of rows) assert.ok(row.x + row.w <= width + 0.5, `row at ${JSON.stringify(row)}`);
        const removers = await shown('#queue .queue-item .delete-btn');
        assert.equal(removers.filter(Boolean).length, 5);
        await page.hover('#queue .queue-item:nth-child(2)');
        await page.screenshot({ path: join(ARTIFACTS, `workspace-queue-${width}x${height}.png`) });

        // the contact card and the layout list open inside the window
        await page.evaluate(() => document.getElementById('service-entry-btn').click());
        const [card] = await waitFor(async () => {
          const boxes = await shown('#service-card');
          return boxes[0] ? boxes : null;
        }, 10000, 'the contact card');
        assert.ok(inWindow(card), `contact card at ${JSON.stringify(card)}`);
        await page.click('.custom-select-trigger--layout');
        const options = await waitFor(async () => {
          const boxes = await shown('.custom-select-options--layout.open .custom-select-option');
          return boxes.length === 4 && boxes.every(Boolean) ? boxes : null;
        }, 10000, 'the layout options');
        assert.deepEqual(options.map((o) => o.text), ['A4纸１张发票', 'A4纸２张发票', 'A4纸４张发票', '粘贴单']);
        for (const option of options) assert.ok(inWindow(option), `layout option at ${JSON.stringify(option)}`);
        await page.screenshot({ path: join(ARTIFACTS, `workspace-popups-${width}x${height}.png`) });
      } finally {
        await host.kill();
        host.cleanup();
      }
    });
  }
});

describe('workspace behaviour', () => {
  let host;
  let page;
  before(async () => {
    host = await startHost({ scenario: { windowSize: [1440, 994] } });
    page = host.page;
    await waitForWorkspace(page);
  });
  after(async () => {
    await host.kill();
    host.cleanup();
  });

  test('scaling follows the window, once per burst of resizes', async () => {
    const scaleAt = async (width, height) => {
      await page.setViewport({ width, height });
      await scaleSettled(page);
      return page.evaluate(() => {
        const frame = document.querySelector('.app-frame');
        return [frame.style.transform, frame.style.width, frame.style.height,
          document.querySelector('.wish-dialog').style.transform];
      });
    };
    try {
      assert.deepEqual(await scaleAt(720, 994), ['scale(0.5)', '1440px', '1988px', 'scale(0.5)']);
      assert.deepEqual(await scaleAt(1440, 497), ['scale(0.5)', '2880px', '994px', 'scale(0.5)']);
      assert.deepEqual(await scaleAt(1600, 1000), ['scale(1)', '1600px', '1000px', 'scale(1)']);

      const applications = await page.evaluate(async () => {
        const frame = document.querySelector('.app-frame');
        const proto = Object.getPrototypeOf(frame.style);
        const descriptor = Object.getOwnPropertyDescriptor(proto, 'transform');
        let count = 0;
        Object.defineProperty(frame.style, 'transform', {
          configurable: true,
          get() { return descriptor.get.call(this); },
          set(value) { count += 1; descriptor.set.call(this, value); },
        });
        for (let i = 0; i < 8; i += 1) window.dispatchEvent(new Event('resize'));
        const deadline = performance.now() + 10000;
        while (count === 0 && performance.now() < deadline) await new Promise((r) => setTimeout(r, 5));
        // A timer set now fires after any the eight resizes may have left, if their delay is shorter.
        await new Promise((r) => setTimeout(r, 100));
        delete frame.style.transform;
        return count;
      });
      assert.equal(applications, 1);
    } finally {
      const session = await page.createCDPSession();
      await session.send('Emulation.clearDeviceMetricsOverride');
      await session.detach();
      await scaleSettled(page);
    }
  });

  test('duplicates across codes, totals, removal and the filter tabs', async () => {
    await setRecords(page, [
      { invoiceCode: '011', invoiceNumber: '24320000000012345678', invoiceType: '01', invoiceAmount: 1200.5 },
      { invoiceCode: '022', invoiceNumber: '24320000000012345678', invoiceType: '10', invoiceAmount: 0 },
      { invoiceNumber: '24320000000000000009', invoiceAmount: null, invoiceType: '' },
    ]);
    let v = await queueView(page);
    assert.deepEqual(v.rows.map((r) => r.cells.slice(1)), [
      ['专票', '345678', '2024-05-01', '1,200.50元', '重复'],
      ['普票', '345678', '2024-05-01', '0.00元', '重复'],
      ['--', '000009', '2024-05-01', '--', '正常'],
    ]);
    assert.match(v.rows[0].classes, /\bduplicate\b/);
    assert.match(v.rows[2].classes, /\bwarn\b/);
    assert.deepEqual(v.counts, ['3', '2', '0']);
    assert.deepEqual(v.totals, ['3', '1,200.50元', '2', '0.00元', '1', '1,200.50元']);

    await page.click('.invoice-tab:nth-child(3)');
    v = await queueView(page);
    assert.equal(v.tip, '当前筛选暂无发票');
    await page.click('.invoice-tab:nth-child(2)');
    v = await queueView(page);
    assert.equal(v.rows.length, 2);
    assert.equal(await page.evaluate(() => document.querySelector('.invoice-tab.active').textContent.trim()), '重复 2');

    await page.click('#queue .queue-item:first-child .delete-btn');
    // the scheduled rebuild redraws everything
    await expectEventually(async () => {
      const view = await queueView(page);
      return [view.tip, view.counts];
    }, ['当前筛选暂无发票', ['2', '0', '0']]);
    await page.click('.invoice-tab:nth-child(1)');
    v = await queueView(page);
    assert.deepEqual(v.rows.map((r) => r.cells[5]), ['正常', '正常']);
    assert.deepEqual(v.totals.slice(0, 2), ['2', '0.00元']);
  });

  test('sorting through the custom select, placements and text tails', async () => {
    await setRecords(page, [
      { name: 'u1', invoiceNumber: '', invoiceDate: '', invoiceType: '', invoiceAmount: null, recognitionStatus: 'unrecognized' },
      { name: 'special', invoiceType: '01', invoiceDate: '2024-03-01', invoiceNumber: '1' },
      { name: 'tail9', invoiceDate: '2024-03-01', invoiceNumber: '9' },
      { name: 'tail100000', invoiceDate: '2024-03-01', invoiceNumber: '100000' },
      { name: 'u2', invoiceNumber: '', invoiceDate: '', invoiceType: '', invoiceAmount: null, recognitionStatus: 'unrecognized' },
      { name: 'late', invoiceDate: '2024-04-01', invoiceNumber: '5' },
    ]);
    const order = () => page.evaluate(() => window.tqWorkspace.state.files.map((r) => r.name));
    // the placement select is hidden; its values are still honoured
    const sortWith = (placement) => page.evaluate((p) => {
      const select = document.getElementById('unrecognized-placement');
      select.value = p;
      select.dispatchEvent(new Event('change', { bubbles: true }));
    }, placement);

    await sortWith('bottom');
    assert.deepEqual(await order(), ['tail100000', 'tail9', 'special', 'late', 'u1', 'u2']);
    await expectEventually(async () => names(await queueView(page)), ['tail100000', 'tail9', 'special', 'late', 'u1', 'u2']);

    await page.click('.custom-select-trigger--sort');
    await page.click('.custom-select-options--sort .custom-select-option[data-value="type-date"]');
    assert.deepEqual(await order(), ['tail100000', 'tail9', 'late', 'special', 'u1', 'u2']);
    assert.equal(await page.$eval('.custom-select-trigger--sort', (t) => t.textContent), '先类型再日期');

    await sortWith('top');
    assert.deepEqual(await order(), ['u1', 'u2', 'tail100000', 'tail9', 'late', 'special']);
    await page.evaluate(() => {
      const { state } = window.tqWorkspace;
      state.files = state.files.slice().reverse();
    });
    await sortWith('keep');
    assert.deepEqual(await order(), ['special', 'late', 'tail9', 'tail100000', 'u2', 'u1']);
    await sortWith('bottom');
    await page.click('.custom-select-trigger--sort');
    await page.click('.custom-select-options--sort .custom-select-option[data-value="date-only"]');
  });

  test('the row under the pointer is highlighted with the drag hint centred on its top edge; leaving the queue hides both', async () => {
    await setRecords(page, [{ name: 'first' }, { name: 'second' }, { name: 'third' }]);
    const box = (i) => page.evaluate((n) => {
      const r = document.querySelectorAll('#queue .queue-item')[n].getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    }, i);
    const view = () => page.evaluate(() => {
      const hint = document.querySelector('body > .drag-tooltip');
      const r = hint.getBoundingClientRect();
      return {
        active: Array.from(document.querySelectorAll('#queue .queue-item')).map((row) => row.classList.contains('row-active')),
        visible: getComputedStyle(hint).visibility === 'visible' && getComputedStyle(hint).display !== 'none',
        top: r.top, centre: r.left + r.width / 2, fontSize: getComputedStyle(hint).fontSize,
      };
    });
    for (const i of [1, 2]) {
      const row = await box(i);
      await page.mouse.move(row.left + 30, row.top + row.height / 2, { steps: 3 });
      const now = await view();
      assert.deepEqual(now.active, [0, 1, 2].map((n) => n === i));
      assert.equal(now.visible, true);
      assert.ok(Math.abs(now.top - row.top) <= 1, `hint top ${now.top}, row top ${row.top}`);
      assert.ok(Math.abs(now.centre - (row.left + row.width / 2)) <= 1, `hint centre ${now.centre}`);
      assert.equal(now.fontSize, '12px');
    }
    await page.mouse.move(5, 5, { steps: 3 }); // off the queue, onto the toolbar row
    const left = await view();
    assert.deepEqual(left.active, [false, false, false]);
    assert.equal(left.visible, false);
  });

  test('dragging the first of three rows onto the third', async () => {
    await setRecords(page, [{ name: 'first' }, { name: 'second' }, { name: 'third' }]);
    const result = await page.evaluate(async () => {
      const rows = () => Array.from(document.querySelectorAll('#queue .queue-item'));
      const fire = (target, type, dataTransfer) => {
        const b = target.getBoundingClientRect();
        target.dispatchEvent(new DragEvent(type, {
          bubbles: true, cancelable: true, dataTransfer, clientX: b.left + 20, clientY: b.top + b.height / 2,
        }));
      };
      const dt = new DataTransfer();
      const source = rows()[0];
      fire(source, 'dragstart', dt);
      const dragging = document.body.classList.contains('queue-dragging');
      fire(rows()[2], 'dragover', dt);
      const during = rows().map((r) => r.querySelector('.cell-name').textContent);
      const opacity = getComputedStyle(source).opacity;
      fire(rows()[2], 'drop', dt);
      fire(source, 'dragend', dt);
      const deadline = performance.now() + 10000;
      const settled = () => window.tqWorkspace.state.dragFileId === null && rows()[0].querySelector('.cell-name').textContent === 'second';
      while (!settled() && performance.now() < deadline) await new Promise((r) => setTimeout(r, 10));
      return {
        dragging,
        during,
        opacity,
        data: dt.getData('text/plain'),
        order: window.tqWorkspace.state.files.map((r) => r.name),
        rows: rows().map((r) => r.querySelector('.cell-name').textContent),
        dragFileId: window.tqWorkspace.state.dragFileId,
        bodyClasses: document.body.className,
      };
    });
    assert.equal(result.dragging, true);
    assert.deepEqual(result.during, ['second', 'third', 'first']);
    assert.equal(result.opacity, '0.35');
    assert.equal(result.data, 'rec-1');
    assert.deepEqual(result.order, ['second', 'third', 'first']);
    assert.deepEqual(result.rows, ['second', 'third', 'first']);
    assert.equal(result.dragFileId, null);
    assert.match(result.bodyClasses, /drag-hint-dismissed/);
    assert.doesNotMatch(result.bodyClasses, /queue-dragging/);
  });

  test('deleting the last record shows the empty card and disables export at once', async () => {
    await setRecords(page, [{ name: 'only' }]);
    const before = await page.evaluate(() => [
      document.getElementById('export-data-button').disabled,
      document.querySelector('.custom-select-trigger--sort').classList.contains('is-disabled'),
    ]);
    assert.deepEqual(before, [false, false]);
    await page.click('#queue .delete-btn');
    const r = await page.evaluate(() => ({
      card: !!document.querySelector('#queue .queue-empty-card'),
      head: getComputedStyle(document.querySelector('.queue-table-head')).display,
      summary: getComputedStyle(document.getElementById('queue-summary')).display,
      exportDisabled: document.getElementById('export-data-button').disabled,
      count: document.getElementById('file-count').textContent,
    }));
    assert.deepEqual(r, { card: true, head: 'none', summary: 'none', exportDisabled: true, count: '0' });
    await expectEventually(() => page.$eval('.custom-select-trigger--sort', (t) => t.classList.contains('is-disabled')), true);
  });

  test('custom selects: one list at a time, closed by outside clicks, disabled while the queue is empty', async () => {
    await setRecords(page, []);
    const openLists = () => page.$$eval('.custom-select-options.open', (lists) => lists.map((l) => l.className));
    await page.click('.custom-select-trigger--sort');
    assert.deepEqual(await openLists(), []);

    await setRecords(page, [{ name: 'a' }]);
    await expectEventually(() => page.$eval('.custom-select-trigger--sort', (t) => t.classList.contains('is-disabled')), false);
    await page.click('.custom-select-trigger--sort');
    assert.equal((await openLists()).length, 1);
    await page.click('.custom-select-trigger--layout');
    const open = await openLists();
    assert.equal(open.length, 1);
    assert.match(open[0], /--layout/);
    const placed = await page.evaluate(() => {
      const t = document.querySelector('.custom-select-trigger--layout').getBoundingClientRect();
      const l = document.querySelector('.custom-select-options.open').getBoundingClientRect();
      return { left: Math.abs(l.left - t.left) < 1, width: Math.abs(l.width - t.width) < 1, below: l.top >= t.bottom };
    });
    assert.deepEqual(placed, { left: true, width: true, below: true });
    await page.click('.upload-panel .panel-title');
    assert.deepEqual(await openLists(), []);

    await page.click('.custom-select-trigger--layout');
    await page.click('.custom-select-options--layout .custom-select-option[data-value="quad"]');
    const layout = await page.evaluate(() => [
      window.tqWorkspace.state.layoutMode,
      document.getElementById('layout-select').value,
      document.querySelector('.custom-select-trigger--layout').textContent,
    ]);
    assert.deepEqual(layout, ['quad', 'quad', 'A4纸４张发票']);
    await page.click('.custom-select-trigger--layout');
    await page.click('.custom-select-options--layout .custom-select-option[data-value="dual"]');
  });

  test('the contact card opens, closes with its button and on clicks outside', async () => {
    const shown = () => page.$eval('#service-card', (c) => !c.classList.contains('hidden'));
    await page.click('#service-entry-btn');
    assert.equal(await shown(), true);
    const box = await page.$eval('#service-card', (c) => {
      const b = c.getBoundingClientRect();
      return [Math.round(b.top), Math.round(window.innerWidth - b.right), Math.round(b.width)];
    });
    assert.deepEqual(box, [60, 20, 310]);
    await page.click('#service-card .service-title');
    assert.equal(await shown(), true);
    await page.click('#service-entry-btn');
    assert.equal(await shown(), false);
    await page.click('#service-entry-btn');
    await page.click('#service-card-close-btn');
    assert.equal(await shown(), false);
    await page.click('#service-entry-btn');
    await page.click('.upload-panel .panel-title');
    assert.equal(await shown(), false);
  });

  test('Ctrl+P inside a text area is swallowed and prints nothing', async () => {
    await page.evaluate(() => {
      window.__keys = [];
      window.addEventListener('keydown', (e) => window.__keys.push([e.key, e.defaultPrevented]));
      const { services } = window.tqWorkspace;
      window.__printCalls = 0;
      const original = services.preview.printPreview;
      services.preview.printPreview = (...args) => { window.__printCalls += 1; return original(...args); };
    });
    await page.click('#open-wish-btn');
    await page.click('#wish-feature-input');
    await page.keyboard.down('Control');
    await page.keyboard.press('p');
    await page.keyboard.press('s');
    await page.keyboard.up('Control');
    // The key handler runs before the listener above, which has seen both keys.
    const r = await page.evaluate(() => ({ keys: window.__keys, calls: window.__printCalls }));
    assert.deepEqual(r.keys.filter(([k]) => k === 'p' || k === 's'), [['p', true], ['s', false]]);
    assert.equal(r.calls, 0);
    assert.equal(host.records().filter((rec) => rec.kind === 'print').length, 0);

    // Escape closes the wish dialog; outside a text field Ctrl+P reaches printing
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#wish-modal', (m) => m.classList.contains('hidden')), true);
    await page.click('.upload-panel .panel-title');
    await page.keyboard.down('Control');
    await page.keyboard.press('P');
    await page.keyboard.up('Control');
    await expectEventually(() => page.evaluate(() => window.__printCalls), 1);
  });
});
