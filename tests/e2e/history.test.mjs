// The history of printed and saved invoices in the real app: printing, the merged PDF and the
// workbook record what they held; a restart on the same configuration folder marks the same
// invoices imported again under other names with the date and the latest action; the history view
// searches, deletes (the mark goes), exports and clears. A damaged history file, a read-only folder
// and a file locked by another program each leave printing working, with one Chinese notice.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import * as XLSX from 'xlsx';
import { startHost, tempDir, waitFor } from './lib/host.mjs';
import { idle, notices, printOnce, signedInWith, signIn, startService, waitForSheets, watchNotices } from './lib/workspace.mjs';
import { OUT_DIR, generateFixtures } from '../fixtures/generate.mjs';

const fixture = (file) => join(OUT_DIR, file);
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
const A = { file: 'invoice-normal.pdf', number: '24442000000012345678' }; // 数电: by number alone
const B = { file: 'invoice-special.pdf', number: '12345678', code: '044032300111' };

const twoDigits = (n) => String(n).padStart(2, '0');
const today = () => {
  const d = new Date();
  return `${d.getFullYear()}-${twoDigits(d.getMonth() + 1)}-${twoDigits(d.getDate())}`;
};

// Each listed row's name, its mark (or '') and the 已处理 count.
const marks = (page) => page.evaluate(() => ({
  rows: Array.from(document.querySelectorAll('#queue .queue-item')).map((row) => [
    row.querySelector('.cell-name').textContent, row.querySelector('.history-line')?.textContent ?? '']),
  processed: document.getElementById('processed-count').textContent,
}));

// What the host holds, newest first.
const historyEntries = (page) => page.evaluate(async () => (await window.App.SearchHistory('{"limit":100}')).entries);

// The rows of the history view and its pager.
const viewRows = (page) => page.evaluate(() => ({
  rows: Array.from(document.querySelectorAll('#history-list .history-row')).map((row) => Array.from(row.children).map((c) => c.textContent)),
  pager: document.getElementById('history-pager-text').textContent,
}));

const rowOf = (page, name) => page.evaluateHandle((n) => Array.from(document.querySelectorAll('#queue .queue-item'))
  .find((row) => row.querySelector('.cell-name').textContent === n), name);

describe('history', () => {
  test('print, save and export are recorded; after a restart the same invoices are marked; deleting unmarks', async () => {
    await generateFixtures();
    const service = await startService();
    const configDir = tempDir('tq-e2e-history-config-');
    const work = tempDir('tq-e2e-history-');
    let host;
    try {
      host = await startHost({
        configDir,
        scenario: { serviceUrl: service.url, printToPdf: join(work, 'printed.pdf'), saveDialog: ['', join(work, 'merged.pdf'), join(work, 'stats.xlsx')] },
      });
      let { page } = host;
      await signedInWith(host, [fixture(A.file), fixture(B.file)], 1);
      assert.deepEqual((await marks(page)).processed, '0');

      // A and B printed; a cancelled save records nothing; then B leaves the list, A goes into the
      // merged PDF and the workbook.
      await printOnce(host, 1);
      assert.ok(existsSync(join(work, 'printed.pdf')));
      await page.click('#download-button');
      await idle(page);
      assert.equal((await historyEntries(page)).length, 2, 'the cancelled save recorded nothing');
      await (await rowOf(page, B.file)).evaluate((row) => row.querySelector('.delete-btn').click());
      await waitFor(() => page.evaluate(() => {
        const { state } = window.tqWorkspace;
        return state.files.length === 1 && state.previewPages.length === 1 && state.previewPages[0].slots.filter((slot) => slot.page).length === 1;
      }), 30000, 'B removed');
      await page.click('#download-button');
      await waitFor(() => existsSync(join(work, 'merged.pdf')), 60000, 'the merged PDF');
      await idle(page);
      await page.click('#export-data-button');
      await waitFor(() => existsSync(join(work, 'stats.xlsx')), 60000, 'the workbook');
      await idle(page);
      assert.deepEqual(await notices(page), []);

      const entries = await historyEntries(page);
      // Newest first; the print's two entries share their time.
      assert.deepEqual(entries.map((e) => e.action), ['导出表格', '下载PDF', '打印', '打印']);
      assert.deepEqual(entries.slice(2).map((e) => e.number).sort(), [A.number, B.number].sort());
      assert.deepEqual(entries.slice(0, 2).map((e) => e.number), [A.number, A.number]);
      for (const e of entries) {
        const source = e.number === A.number ? A : B;
        assert.equal(e.fileName, source.file);
        assert.equal(e.sha256, sha256(fixture(source.file)));
        assert.equal(e.type, source === A ? '32' : '08');
        assert.equal(e.amount, source === A ? '1234.50' : '880.00');
      }
      await host.close();
      host = null;

      // A restart on the same folder: the same invoices under other names, and one never processed.
      const inbox = join(work, 'inbox');
      mkdirSync(inbox);
      copyFileSync(fixture(A.file), join(inbox, '转发-甲.pdf'));
      copyFileSync(fixture(B.file), join(inbox, '上月-乙.pdf'));
      copyFileSync(fixture('invoice-seal.pdf'), join(inbox, '新的.pdf'));
      host = await startHost({ configDir, scenario: { serviceUrl: service.url, saveDialog: [join(work, 'history.xlsx')] } });
      page = host.page;
      await signedInWith(host, ['转发-甲.pdf', '上月-乙.pdf', '新的.pdf'].map((n) => join(inbox, n)), 2);
      const date = today();
      const expected = {
        '转发-甲.pdf': `已于 ${date} 导出表格`,
        '上月-乙.pdf': `已于 ${date} 打印`,
        '新的.pdf': '',
      };
      await waitFor(async () => (await marks(page)).processed === '2', 30000, 'the marks');
      assert.deepEqual(Object.fromEntries((await marks(page)).rows), expected);
      await page.click('.invoice-tab:nth-child(3)');
      assert.deepEqual((await marks(page)).rows.map(([name]) => name).sort(), ['上月-乙.pdf', '转发-甲.pdf']);
      await page.click('.invoice-tab:nth-child(1)');

      // The view: newest first; a search by number; the workbook of it all.
      await page.click('#open-history-btn');
      await waitFor(async () => (await viewRows(page)).pager === '第 1/1 页，共 4 条', 10000, 'the history view');
      let view = await viewRows(page);
      assert.deepEqual(view.rows.map((r) => [r[1], r[2]]), entries.map((e) => [e.action, e.number]));
      assert.equal(view.rows[0][6], A.file);
      await page.type('#history-number', '1234567');
      await page.click('#history-search-btn');
      await waitFor(async () => (await viewRows(page)).pager === '第 1/1 页，共 4 条', 10000, 'the search');
      await page.$eval('#history-number', (input) => { input.value = ''; });
      await page.type('#history-seller', '没有这家公司');
      await page.click('#history-search-btn');
      await waitFor(async () => (await viewRows(page)).pager === '第 1/1 页，共 0 条', 10000, 'the search by seller');
      await page.$eval('#history-seller', (input) => { input.value = ''; });
      await page.$eval('#history-from', (input, d) => { input.value = d; }, date);
      await page.click('#history-search-btn');
      await waitFor(async () => (await viewRows(page)).pager === '第 1/1 页，共 4 条', 10000, 'the search from today');
      await page.click('#history-export-btn');
      await waitFor(() => existsSync(join(work, 'history.xlsx')), 30000, 'the history workbook');
      const book = XLSX.read(readFileSync(join(work, 'history.xlsx')), { type: 'buffer' });
      const grid = XLSX.utils.sheet_to_json(book.Sheets[book.SheetNames[0]], { header: 1 });
      assert.deepEqual(grid[0].slice(0, 5), ['处理时间', '操作', '发票类型', '发票代码', '发票号码']);
      assert.deepEqual(grid.slice(1).map((r) => [r[1], r[4]]), entries.map((e) => [e.action, e.number]));

      // Deleting B's one entry unmarks it; deleting A's latest shows the one before.
      const deleteEntry = (id) => page.evaluate((entryId) => document.querySelector(`#history-list .history-row[data-id="${entryId}"] .history-delete-btn`).click(), String(id));
      await deleteEntry(entries.find((e) => e.number === B.number).id);
      await deleteEntry(entries[0].id);
      await waitFor(async () => (await viewRows(page)).pager === '第 1/1 页，共 2 条', 10000, 'two entries deleted');
      await waitFor(async () => (await marks(page)).processed === '1', 10000, 'B unmarked');
      assert.deepEqual(Object.fromEntries((await marks(page)).rows), { ...expected, '转发-甲.pdf': `已于 ${date} 下载PDF`, '上月-乙.pdf': '' });

      // Clearing asks first.
      await page.click('#history-clear-btn');
      assert.equal(await page.$eval('#history-confirm-text', (p) => p.textContent), '确定清空全部 2 条历史记录？清空后无法恢复。');
      await page.click('#history-confirm-cancel-btn');
      assert.equal((await viewRows(page)).pager, '第 1/1 页，共 2 条');
      await page.click('#history-clear-btn');
      await page.click('#history-confirm-ok-btn');
      await waitFor(async () => (await viewRows(page)).pager === '第 1/1 页，共 0 条', 10000, 'the history cleared');
      await waitFor(async () => (await marks(page)).processed === '0', 10000, 'no marks left');
      await page.keyboard.press('Escape');
      assert.ok(await page.$eval('#history-modal', (m) => m.classList.contains('hidden')));
    } finally {
      await host?.kill();
      host?.cleanup();
      service.stop();
    }
  });

  // The folder made read-only after sign-in (its sign-in state is written by then): for root, whom
  // modes do not stop, with the immutable attribute.
  const readOnly = (dir) => {
    if (process.getuid() === 0) execFileSync('chattr', ['+i', dir]);
    else chmodSync(dir, 0o555);
  };
  const writable = (dir) => {
    if (process.getuid() === 0) spawnSync('chattr', ['-i', dir]);
    else chmodSync(dir, 0o755);
  };

  // Another program holding the file exclusively: the sqlite3 shell in exclusive locking mode, inside
  // a write transaction, until its input ends.
  async function lockWithSqliteShell(path) {
    const shell = spawn('sqlite3', [path], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    shell.stdout.on('data', (d) => { out += d.toString(); });
    shell.stdin.write('PRAGMA locking_mode = EXCLUSIVE;\nBEGIN EXCLUSIVE;\nCREATE TABLE IF NOT EXISTS held (a);\n.print locked\n');
    await waitFor(() => out.includes('locked'), 10000, 'the sqlite3 shell\'s lock');
    return () => shell.stdin.end();
  }

  const historyFile = (configDir) => join(configDir, 'tq_auth', 'history.sqlite3');
  const UNAVAILABLE = '历史记录不可用，已处理的发票暂不标记（不影响打印和保存）：';
  const cases = [
    {
      name: 'a damaged history file is moved aside and a new one started',
      before: (configDir) => {
        mkdirSync(join(configDir, 'tq_auth'), { recursive: true });
        writeFileSync(historyFile(configDir), `这不是数据库${'x'.repeat(5000)}`);
      },
      notice: (configDir) => new RegExp(`^历史记录文件已损坏，已另存为 ${historyFile(configDir)}\\.damaged-\\d+，并新建了历史记录$`),
      recorded: true,
    },
    {
      name: 'a read-only configuration folder',
      tool: () => (process.getuid() === 0 ? 'chattr' : null),
      signedIn: (configDir) => readOnly(join(configDir, 'tq_auth')),
      after: (configDir) => writable(join(configDir, 'tq_auth')),
      notice: (configDir) => `${UNAVAILABLE}历史记录文件无法创建或打开（配置文件夹只读或无权访问）：${historyFile(configDir)}`,
    },
    {
      name: 'a history file locked by another program',
      tool: () => 'sqlite3',
      before: async (configDir, held) => {
        mkdirSync(join(configDir, 'tq_auth'), { recursive: true });
        held.release = await lockWithSqliteShell(historyFile(configDir));
      },
      after: (configDir, held) => held.release?.(),
      notice: (configDir) => `${UNAVAILABLE}历史记录文件被其他程序锁定：${historyFile(configDir)}`,
    },
  ];
  for (const c of cases) {
    test(`${c.name}: printing works, one notice says why`, async (t) => {
      const tool = c.tool?.();
      if (tool && spawnSync(tool, ['--version']).error) {
        if (process.env.TQ_REQUIRE_ALL_TOOLS === '1') assert.fail(`${tool} is missing (scripts/setup installs it)`);
        t.skip(`${tool} is missing`);
        return;
      }
      await generateFixtures();
      const service = await startService();
      const configDir = tempDir('tq-e2e-history-config-');
      const work = tempDir('tq-e2e-history-');
      const held = {};
      let host;
      try {
        await c.before?.(configDir, held);
        host = await startHost({ configDir, scenario: { serviceUrl: service.url, printToPdf: join(work, 'printed.pdf') } });
        const { page } = host;
        await waitFor(() => page.evaluate(() => !!window.tqWorkspace), 20000, 'the workspace start-up');
        await signIn(page);
        c.signedIn?.(configDir);
        await watchNotices(page);
        await page.evaluate((list) => window.tqWorkspace.services.files.handleDroppedPaths(list), [fixture(A.file), fixture(B.file)]);
        await waitForSheets(page, 1, 'portrait');
        await waitFor(async () => (await page.evaluate(() => window.__notices.length)) > 0, 20000, 'the notice');
        await printOnce(host, 1);
        await printOnce(host, 2);
        assert.ok(existsSync(join(work, 'printed.pdf')), 'printed');
        const shown = await notices(page);
        assert.equal(shown.length, 1, shown.join('\n'));
        const want = c.notice(configDir);
        if (want instanceof RegExp) assert.match(shown[0], want);
        else assert.equal(shown[0], want);
        assert.equal((await marks(page)).processed, '0');
        if (c.recorded) assert.equal((await historyEntries(page)).length, 4, 'the new history records');
      } finally {
        await host?.kill();
        c.after?.(configDir, held);
        host?.cleanup();
        service.stop();
      }
    });
  }
});
