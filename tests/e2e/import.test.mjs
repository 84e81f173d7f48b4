// Invoice files in, recognised: the real app imports the generated fixtures through the host's
// file access (dropped paths and the scripted open dialog), reads their pages and QR codes with
// PDF.js in the web view, and shows their pages in the preview.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, tempDir, waitFor } from './lib/host.mjs';
import { generateFixtures, OUT_DIR } from '../fixtures/generate.mjs';

const fixture = (file) => join(OUT_DIR, file);
let manifest;
// A fixture's manifest entry; one without an expectation is a fault of the test, never a pass.
const entry = (file) => {
  const found = manifest.fixtures.find((item) => item.file === file);
  if (!found || !found.expect || Object.keys(found.expect).length === 0) throw new Error(`no expectation for ${file}`);
  return found;
};

async function waitForWorkspace(page) {
  await waitFor(() => page.evaluate(() => !!window.tqWorkspace), 20000, 'the workspace start-up');
}

// Records every text of the upload hint and every notice from now on.
async function watchPage(page) {
  await page.evaluate(() => {
    window.__seen = { hints: [], notices: [] };
    if (window.__watching) return;
    window.__watching = true;
    const sub = document.getElementById('upload-sub');
    new MutationObserver(() => window.__seen.hints.push(sub.textContent)).observe(sub, { childList: true, characterData: true, subtree: true });
    const host = document.getElementById('global-notice-host');
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (node.classList?.contains('global-notice')) window.__seen.notices.push({ kind: node.className, text: node.textContent });
        }
      }
    }).observe(host, { childList: true });
  });
}
const seen = (page) => page.evaluate(() => window.__seen);

// What the shell's file-drop callback does with the paths it receives.
function drop(page, paths) {
  return page.evaluate((list) => window.tqWorkspace.services.files.handleDroppedPaths(list), paths);
}

// Waits until no batch runs and the preview rebuild after it has been installed.
async function settle(page) {
  await waitFor(() => page.evaluate(() => {
    const { state } = window.tqWorkspace;
    const ready = state.files.filter((f) => f.previewStatus === 'ready');
    return !state.isUploading && !state.isRecognizing
      && state.files.every((f) => f.recognitionStatus === 'ready' || f.recognitionStatus === 'unrecognized')
      && (ready.length === 0 || state.previewPages.length > 0)
      && document.querySelectorAll('#queue .queue-item').length === state.files.length;
  }), 120000, 'the import to finish');
}

const rows = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#queue .queue-item')).map((row) => ({
  cells: Array.from(row.querySelectorAll('.queue-cell')).slice(0, 6).map((c) => c.textContent),
  error: row.querySelector('.error-line')?.textContent ?? null,
})));

const records = (page) => page.evaluate(() => window.tqWorkspace.state.files.map((f) => ({
  name: f.name, previewStatus: f.previewStatus, recognitionStatus: f.recognitionStatus, recognitionError: f.recognitionError,
  invoiceType: f.invoiceType, invoiceCode: f.invoiceCode, invoiceNumber: f.invoiceNumber, invoiceAmount: f.invoiceAmount,
  invoiceDate: f.invoiceDate, invoiceCheckCode: f.invoiceCheckCode, qrRawText: f.qrRawText,
  pages: f.pages.map((p) => ({ pageNo: p.pageNo, fileName: p.fileName, kind: p.kind })),
})));

// Pixels of a colour in boxes of the first preview image once it shows: `boxes` in scale-3 pixels
// (216 per inch), counts scaled back to that scale. 'ink' is dark text, 'red' seal red.
async function countInFirstImage(page, boxes, colour) {
  await waitFor(() => page.evaluate(() => {
    const image = document.querySelector('#page-list img');
    return !!image && image.complete && image.naturalWidth > 0;
  }), 20000, 'the first page image');
  return page.evaluate(async (list, kind) => {
    // the preview's image asked of the host at scale 3 (the boxes' scale) instead of the paper's size
    const { pageWidth, pageHeight } = window.tqWorkspace.state.files[0].pages[0];
    const image = new Image();
    image.src = document.querySelector('#page-list img').getAttribute('src')
      .replace(/\/\d+$/, `/${Math.round(Math.max(pageWidth, pageHeight) * 3)}`);
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const factor = image.naturalWidth / (window.tqWorkspace.state.files[0].pages[0].pageWidth * 3);
    const wanted = kind === 'ink'
      ? (r, g) => r < 200 && g < 120
      : (r, g, b) => r > 200 && g < 60 && b < 60;
    return list.map((box) => {
      const [x0, y0, x1, y1] = box.map((v) => Math.round(v * factor));
      const { data } = context.getImageData(x0, y0, x1 - x0, y1 - y0);
      let count = 0;
      for (let i = 0; i < data.length; i += 4) if (wanted(data[i], data[i + 1], data[i + 2])) count += 1;
      return count / (factor * factor);
    });
  }, boxes, colour);
}

const clear = (page) => page.evaluate(() => window.tqWorkspace.services.files.clearFiles());

const amountText = (value) => `${value.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}元`;

before(async () => { manifest = await generateFixtures(); });

describe('importing invoice files', () => {
  let host;
  before(async () => {
    host = await startHost({
      scenario: {
        openDialog: [
          [fixture('invoice-normal.pdf'), fixture('empty.pdf')],
          [fixture('empty.pdf')],
          [],
        ],
      },
    });
    await waitForWorkspace(host.page);
  });
  after(async () => { await host.kill(); host.cleanup(); });

  test('a dropped folder of three invoices and a text file: three rows, progress 0/3 to 3/3, sorted at the end', async () => {
    const { page } = host;
    await clear(page);
    await watchPage(page);
    await drop(page, [fixture('folder')]);
    await settle(page);

    const { hints, notices } = await seen(page);
    const progress = hints.filter((t) => t.startsWith('正在处理'));
    assert.deepEqual([...new Set(progress)], ['正在处理 0/3 个文件...', '正在处理 1/3 个文件...', '正在处理 2/3 个文件...', '正在处理 3/3 个文件...']);
    assert.equal(hints.at(-1), '已上传3/3个文件');
    assert.deepEqual(notices, []);

    // Imported in name order (the folder's text file and subfolder left out), then sorted by date.
    const folder = manifest.folders.folder;
    assert.deepEqual((await records(page)).map((r) => r.name), folder.sortedByDate);
    const shown = await rows(page);
    assert.deepEqual(shown.map((r) => r.cells[0]), folder.sortedByDate);
    for (const row of shown) {
      const expected = entry(`folder/${row.cells[0]}`).expect;
      assert.deepEqual(row.cells.slice(1), [
        ['01', '03', '08', '31'].includes(expected.invoiceType) ? '专票' : '普票',
        expected.invoiceNumber.slice(-6),
        expected.invoiceDate,
        amountText(expected.invoiceAmount),
        '正常',
      ]);
    }
    for (const record of await records(page)) {
      assert.deepEqual(record, { ...record, ...entry(`folder/${record.name}`).expect });
    }
    // three one-page invoices on "dual" sheets
    assert.equal(await page.evaluate(() => document.getElementById('page-count').textContent), '共 2 页');
  });

  test('a dropped ZIP of the platform: each invoice inside is a row named after the archive, a GBK name read right, a damaged archive says so', async () => {
    const { page } = host;
    await clear(page);
    await watchPage(page);
    const work = tempDir('tq-e2e-zip-');
    writeFileSync(join(work, 'broken.zip'), Buffer.from('PK\x03\x04 nothing a reader could use'));
    await drop(page, [fixture('batch.zip'), join(work, 'broken.zip')]);
    await settle(page);
    const archive = manifest.fixtures.find((item) => item.file === 'batch.zip');
    const found = await records(page);
    assert.deepEqual(found.map((r) => r.name).sort(), [...archive.imports, 'broken.zip'].sort());
    for (const [i, name] of archive.imports.entries()) {
      const record = found.find((r) => r.name === name);
      assert.deepEqual(record, { ...record, ...archive.expect[i] });
    }
    const broken = (await rows(page)).find((r) => r.cells[0] === 'broken.zip');
    assert.equal(broken.error, '预览失败：压缩包已损坏，无法读取：broken.zip');
    assert.deepEqual((await seen(page)).notices, []);
  });

  test('the platform\'s files: one invoice one row, an XML alone a data row, a ticket read from its attached data', async () => {
    const { page } = host;
    await clear(page);
    await watchPage(page);
    await drop(page, [fixture('platform-batch.zip'), fixture('data/invoice-only.xml'), fixture('data/railway-ticket.pdf')]);
    await settle(page);
    const batch = manifest.fixtures.find((item) => item.file === 'platform-batch.zip');
    const found = await page.evaluate(() => window.tqWorkspace.state.files.map((f) => ({
      name: f.name, joined: f.companions.map((c) => c.name), fields: {
        recognitionStatus: f.recognitionStatus, invoiceType: f.invoiceType, invoiceCode: f.invoiceCode,
        invoiceNumber: f.invoiceNumber, invoiceAmount: f.invoiceAmount, invoiceDate: f.invoiceDate, invoiceCheckCode: f.invoiceCheckCode,
        qrRawText: f.qrRawText,
      },
    })));
    const want = [
      ...batch.rows.map((row) => ({ name: row.name, joined: row.joined, fields: row.expect })),
      { name: 'invoice-only.xml', joined: [], fields: entry('data/invoice-only.xml').expect },
      { name: 'railway-ticket.pdf', joined: [], fields: entry('data/railway-ticket.pdf').expect },
    ];
    assert.deepEqual(found.map((row) => row.name).sort(), want.map((row) => row.name).sort());
    for (const row of want) {
      const got = found.find((item) => item.name === row.name);
      const fields = Object.fromEntries(Object.keys(row.fields).map((key) => [key, got.fields[key]]));
      assert.deepEqual({ ...got, fields }, row);
    }
    const status = Object.fromEntries((await rows(page)).map((r) => [r.cells[0], r.cells[5]]));
    assert.deepEqual(status, Object.fromEntries(want.map((row) => [row.name, row.name.endsWith('.xml') ? '仅数据' : '正常'])));
    const joinedLine = await page.evaluate(() => document.querySelector('#queue .joined-line')?.textContent);
    assert.equal(joinedLine, '同一发票的 OFD、XML 已合并到此行');
    // the data row has no pages: three pages on two "dual" sheets
    assert.equal(await page.evaluate(() => document.getElementById('page-count').textContent), '共 2 页');
    assert.deepEqual((await seen(page)).notices, []);
    // removing the joined row lets the host go of both its files
    const held = await page.evaluate(() => window.tqWorkspace.state.files.flatMap((f) => f.companions.map((c) => c.fileId)));
    assert.equal(held.length, 2);
    await clear(page);
    const gone = (fileId) => page.evaluate((id) => new Promise((resolve) => {
      const request = new XMLHttpRequest();
      request.open('GET', `/invoice-files/${id}`);
      request.onload = () => resolve(request.responseText);
      request.onerror = () => resolve('');
      request.send();
    }), fileId);
    for (const id of held) await waitFor(async () => /文件未导入或已失效/.test(await gone(id)), 10000, 'the joined file released');
  });

  test('what each invoice prints is read beside its code: every layout in the page workers, an OFD, an XML; a picture prints nothing', async () => {
    const { page } = host;
    await clear(page);
    await watchPage(page);
    const layouts = ['shudian', 'shudian-glyphs', 'older', 'older-glyphs', 'toll', 'railway', 'mismatch'].map((name) => `fields/${name}.pdf`);
    await drop(page, [...layouts, 'ofd/invoice.ofd', 'data/invoice-only.xml', 'invoice.jpg'].map(fixture));
    await settle(page);
    const FIELDS = ['category', 'invoiceTitle', 'sellerName', 'sellerTaxId', 'buyerName', 'buyerTaxId', 'amountBeforeTax',
      'taxAmount', 'totalWithTax', 'itemName', 'issuer', 'traveller', 'trip', 'amountMismatch'];
    const found = Object.fromEntries(await page.evaluate((fields) => window.tqWorkspace.state.files.map((f) => [
      f.name, Object.fromEntries(fields.map((field) => [field, f[field]])),
    ]), FIELDS));
    for (const file of layouts) {
      const { printed } = entry(file);
      assert.deepEqual(found[file.split('/')[1]], { amountMismatch: null, ...printed }, file);
    }
    // The OFD's text objects reach the page as its PDF's text; its XML fills in what that text lacks.
    const ofd = entry('ofd/invoice.ofd');
    assert.deepEqual(found['invoice.ofd'], { ...found['invoice.ofd'], ...ofd.printed, amountMismatch: null });
    assert.equal(found['invoice.ofd'].invoiceTitle, '电子发票（普通发票）');
    // The XML alone: its elements.
    assert.deepEqual(found['invoice-only.xml'], {
      ...found['invoice-only.xml'], category: '发票', sellerName: '广州样例信息技术有限公司', sellerTaxId: '91440101MA5C000000',
      buyerName: '上海示例科技有限公司', amountBeforeTax: 1886.79, itemName: '*信息技术服务*软件服务费', issuer: '张三',
    });
    // A picture: its code's fields only, nothing printed read and nothing wrong.
    const numeric = ['amountBeforeTax', 'taxAmount', 'totalWithTax', 'amountMismatch'];
    assert.deepEqual(found['invoice.jpg'], Object.fromEntries(FIELDS.map((field) => [field, numeric.includes(field) ? null : ''])));
    const lines = await page.evaluate(() => Array.from(document.querySelectorAll('#queue .queue-item')).map((row) => [
      row.querySelector('.cell-name').textContent, row.querySelector('.mismatch-line')?.textContent ?? null,
    ]));
    assert.deepEqual(lines.filter(([, line]) => line), [['mismatch.pdf', '票面金额与二维码不一致（票面 580.00元，二维码 500.00元）']]);
    assert.deepEqual((await seen(page)).notices, []);
  });

  test('a damaged PDF gives one unrecognised row with its rendering error, and the batch goes on', async () => {
    const { page } = host;
    await clear(page);
    await drop(page, [fixture('damaged.pdf'), fixture('invoice-transparent.png'), fixture('invoice.jpg')]);
    await settle(page);
    const byName = Object.fromEntries((await rows(page)).map((r) => [r.cells[0], r]));
    assert.deepEqual(Object.keys(byName).sort(), ['damaged.pdf', 'invoice-transparent.png', 'invoice.jpg']);
    assert.equal(byName['damaged.pdf'].cells[5], '未识别');
    assert.match(byName['damaged.pdf'].error, /^预览失败：.+/);
    assert.equal(byName['invoice-transparent.png'].cells[5], '正常');
    assert.equal(byName['invoice.jpg'].cells[5], '正常');
    const damaged = (await records(page)).find((r) => r.name === 'damaged.pdf');
    assert.deepEqual([damaged.previewStatus, damaged.pages, damaged.recognitionError], ['failed', [], '缺少可识别的页面图像']);
    // the transparent PNG (read on white) and the JPEG carry their QR fields
    for (const name of ['invoice-transparent.png', 'invoice.jpg']) {
      const record = (await records(page)).find((r) => r.name === name);
      assert.deepEqual(record, { ...record, ...entry(name).expect });
    }
    // the damaged file contributes no pages: two images on one "dual" sheet
    assert.equal(await page.evaluate(() => document.getElementById('page-count').textContent), '共 1 页');
  });

  test('files no engine can show: each row says why in Chinese, the engine\'s words go only to the console', async () => {
    const { page } = host;
    await clear(page);
    const lines = [];
    const listen = (message) => lines.push(message.text());
    page.on('console', listen);
    // file → what the engine says about it, in the console line only (null: our own check says it)
    const cases = [
      ['invoice-password.pdf', 'PasswordException: No password given'],
      ['tiny-page.pdf', null],
      ['huge-page.pdf', null],
      ['damaged.pdf', 'InvalidPDFException: Invalid PDF structure.'],
      ['invoice-bad-page-2.pdf', 'UnknownErrorException: Page dictionary kid reference points to wrong type of object.'],
    ];
    await drop(page, [...cases.map(([file]) => fixture(file)), fixture('invoice-normal.pdf')]);
    await settle(page);
    page.off('console', listen);
    const byName = Object.fromEntries((await rows(page)).map((r) => [r.cells[0], r]));
    assert.equal(byName['invoice-normal.pdf'].cells[5], '正常');
    for (const [file, engine] of cases) {
      const { previewError } = entry(file).expect;
      assert.deepEqual([file, byName[file].cells[5], byName[file].error], [file, '未识别', `预览失败：${previewError}`]);
      // no Latin letters beyond the format's name
      assert.doesNotMatch(byName[file].error.replaceAll('PDF', ''), /[A-Za-z]/, file);
      const logged = lines.filter((line) => line.startsWith(`[预览生成失败] ${file} `));
      assert.deepEqual(logged, [`[预览生成失败] ${file} ${engine ?? previewError}`]);
    }
  });

  test('dropping only a text file warns and leaves the list unchanged', async () => {
    const { page } = host;
    const before_ = (await records(page)).map((r) => r.name);
    await watchPage(page);
    await drop(page, [fixture('notes.txt')]);
    await waitFor(async () => (await seen(page)).notices.length > 0, 10000, 'the notice');
    const { notices } = await seen(page);
    assert.deepEqual(notices, [{ kind: 'global-notice is-warning', text: '未检测到有效发票文件，请重新上传！' }]);
    assert.deepEqual((await records(page)).map((r) => r.name), before_);
  });

  test('a missing dropped path shows the host error', async () => {
    const { page } = host;
    await watchPage(page);
    await drop(page, [fixture('no-such-file.pdf')]);
    await waitFor(async () => (await seen(page)).notices.length > 0, 10000, 'the notice');
    const [notice] = (await seen(page)).notices;
    assert.equal(notice.kind, 'global-notice is-error');
    assert.match(notice.text, /^读取文件信息失败: /);
  });

  test('the open dialog: the chosen files are imported (an empty file skipped), only empty files warn, a cancel shows nothing', async () => {
    const { page } = host;
    await clear(page);
    await watchPage(page);

    await page.click('#upload-dropzone');
    await waitFor(async () => (await records(page)).length === 1, 10000, 'the picked invoice');
    await settle(page);
    assert.deepEqual((await records(page)).map((r) => r.name), ['invoice-normal.pdf']);
    assert.deepEqual((await records(page))[0], { ...(await records(page))[0], ...entry('invoice-normal.pdf').expect });
    assert.deepEqual((await seen(page)).notices, []);

    // Enter on the focused drop zone opens the dialog again: only the zero-byte file comes back.
    await page.focus('#upload-dropzone');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await seen(page)).notices.length > 0, 10000, 'the warning');
    assert.deepEqual((await seen(page)).notices, [{ kind: 'global-notice is-warning', text: '未检测到有效发票文件，请重新上传！' }]);

    // Ctrl+O, cancelled: nothing happens once the dialog's answer has been handled.
    await page.evaluate(() => {
      window.__seen.notices = [];
      const { files } = window.tqWorkspace.services;
      const open = files.openNativeFileDialog;
      files.openNativeFileDialog = (...args) => {
        files.openNativeFileDialog = open;
        window.__dialogHandled = open(...args).then(() => true);
        return window.__dialogHandled;
      };
    });
    await page.keyboard.down('Control');
    await page.keyboard.press('o');
    await page.keyboard.up('Control');
    await waitFor(() => host.records().filter((r) => JSON.stringify(r).includes('选择发票文件')).length === 3, 10000, 'the third dialog');
    assert.equal(await page.evaluate(() => window.__dialogHandled), true);
    assert.deepEqual((await seen(page)).notices, []);
    assert.deepEqual((await records(page)).map((r) => r.name), ['invoice-normal.pdf']);
  });

  test('a three-page PDF yields three pages; only page 1 is scanned', async () => {
    const { page } = host;
    await clear(page);
    await drop(page, [fixture('invoice-three-pages.pdf'), fixture('invoice-qr-on-page-2.pdf')]);
    await settle(page);
    const all = await records(page);
    const multi = all.find((r) => r.name === 'invoice-three-pages.pdf');
    assert.deepEqual(multi.pages, [1, 2, 3].map((pageNo) => ({ pageNo, fileName: 'invoice-three-pages.pdf', kind: 'pdf' })));
    assert.deepEqual(multi, { ...multi, ...entry('invoice-three-pages.pdf').expect });
    // The second file's QR code is on its page 2, which is never scanned.
    const second = all.find((r) => r.name === 'invoice-qr-on-page-2.pdf');
    assert.equal(second.pages.length, 2);
    assert.deepEqual([second.recognitionStatus, second.recognitionError], ['unrecognized', '未识别到发票二维码']);
    // Five pages in all: three "dual" sheets.
    assert.equal(await page.evaluate(() => document.getElementById('page-count').textContent), '共 3 页');
  });

  test('a PDF page image shows its fonts: embedded, and system fonts through the CMaps', async () => {
    const { page } = host;
    await clear(page);
    await drop(page, [fixture('invoice-system-font.pdf')]);
    await settle(page);
    const record = (await records(page))[0];
    assert.deepEqual(record, { ...record, ...entry('invoice-system-font.pdf').expect });
    // Ink in the title area: the Chinese title is drawn, not left blank for want of a font.
    const [ink] = await countInFirstImage(page, [[600, 70, 1160, 150]], 'ink');
    assert.ok(ink > 2000, `title ink ${ink} (at scale 3)`);
  });

  test('the seals of the seal fixture (stamp and signature annotations) show in its page image', async () => {
    const { page } = host;
    await clear(page);
    await drop(page, [fixture('invoice-seal.pdf')]);
    await settle(page);
    const seals = entry('invoice-seal.pdf').seals;
    const counts = await countInFirstImage(page, seals.map((seal) => seal.boxPxAtScale3), 'red');
    counts.forEach((red, i) => assert.ok(red > 2000, `${seals[i].annotation} seal: ${red} red pixels (at scale 3)`));
  });

  test('clearing empties the list, the preview and the hint, releases every file the page images are drawn from, then has the engine collect', async () => {
    const { page } = host;
    await waitFor(() => page.evaluate(() => !window.tqWorkspace.state.isUploading && window.tqWorkspace.state.previewPages.length > 0
      && Array.from(document.querySelectorAll('#page-list img')).every((image) => image.complete && image.naturalWidth > 0)), 20000, 'the page images');
    const sources = await page.evaluate(() => Array.from(document.querySelectorAll('#page-list img'), (image) => image.getAttribute('src')));
    assert.ok(sources.length > 0 && sources.every((src) => /^\/page-images\/[0-9a-f]{32}\/\d+\/\d+$/.test(src)), sources.join(' '));
    // the addresses the host still draws a page for (once the files are released it answers why not)
    const answering = (list) => page.evaluate((urls) => Promise.all(urls.map((url) => new Promise((resolve) => {
      const request = new XMLHttpRequest();
      request.open('GET', url);
      request.onload = () => resolve(String(request.getResponseHeader('Content-Type')).startsWith('image/') ? url : null);
      request.onerror = () => resolve(null);
      request.send();
    }))).then((all) => all.filter(Boolean)), list);
    assert.deepEqual(await answering(sources), sources);
    // the shell gives the page a full collection; clearing asks for one, a moment later
    await page.evaluate(() => {
      const collect = globalThis.gc;
      window.__collections = typeof collect === 'function' ? 0 : -1;
      globalThis.gc = () => { window.__collections += 1; collect(); };
    });
    await clear(page);
    const view = await page.evaluate(() => ({
      files: window.tqWorkspace.state.files.length,
      sheets: window.tqWorkspace.state.previewPages.length,
      count: document.getElementById('page-count').textContent,
      hint: document.getElementById('upload-sub').textContent,
      emptyShown: !document.getElementById('empty-box').classList.contains('hidden'),
    }));
    assert.deepEqual(view, { files: 0, sheets: 0, count: '共 0 页', hint: '或点击选择本地文件（支持多选）', emptyShown: true });
    assert.deepEqual(await answering(sources), []);
    assert.equal(await page.evaluate(() => window.__collections), 0);
    await waitFor(() => page.evaluate(() => window.__collections === 1), 5000, 'the collection');
  });
});
