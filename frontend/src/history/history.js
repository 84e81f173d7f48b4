// history/: the memory of what was already printed, saved into a merged PDF or exported. The host
// keeps it (its LookupHistory, SearchHistory, DeleteHistoryEntry, ClearHistory; printing and saving
// record on their own). Here: the marks on the list's rows, asked for after every import; the one
// notice when the history cannot be used; the history view. Uses workspace, bridge and queue.
import './history.css';
import { bytesToBase64, escapeHtml } from '../workspace/utils.js';
import { engineText, failureText } from '../import/failure-text.js';
import { invoiceTypeName } from '../queue/invoice-fields.js';
import {
  dayBoundsMs, historyKeys, historyWorkbookName, historyWorkbookRows, localTimeText, lookupRecords,
} from './history-fields.js';

export const HISTORY_PAGE_SIZE = 20;
const NOTICE_MS = 8000;
const XLSX_MIME = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';

const sameMark = (a, b) => (a ?? null) === (b ?? null) || (a && b && a.action === b.action && a.at === b.at);

export function createHistoryService(ctx) {
  const { state, elements, apis, deps, services } = ctx;
  const modal = elements.historyModal;
  const find = (selector) => modal?.querySelector(selector) ?? null;
  const shownNotices = new Set();
  const view = { page: 0, total: 0, entries: [], query: {}, busy: false };

  // Each reason once a session: a history that stays unusable does not speak at every print.
  function notify(text) {
    const message = String(text ?? '').trim();
    if (!message || shownNotices.has(message)) return;
    shownNotices.add(message);
    services.notice.warning(message, NOTICE_MS);
  }

  // The marks of every listed invoice with a number, from the host; rows whose mark changed are drawn
  // again. A failure leaves the marks as they are.
  async function refreshMarks() {
    const records = lookupRecords(state.files);
    if (records.length === 0) return;
    let reply;
    try {
      reply = await apis.LookupHistory(JSON.stringify(historyKeys(records)));
    } catch (error) {
      console.warn('[历史记录查询失败]', engineText(error));
      return;
    }
    notify(reply?.notice);
    const marks = Array.isArray(reply?.marks) ? reply.marks : [];
    let changed = false;
    records.forEach((record, i) => {
      const mark = marks[i] ?? null;
      if (sameMark(record.historyMark, mark)) return;
      record.historyMark = mark;
      changed = true;
    });
    if (changed) services.queue.renderQueue();
  }

  // ---- the view ----

  function readQuery() {
    const query = {
      number: find('#history-number')?.value.trim() ?? '',
      seller: find('#history-seller')?.value.trim() ?? '',
    };
    const from = dayBoundsMs(find('#history-from')?.value);
    const until = dayBoundsMs(find('#history-until')?.value);
    if (from) query.from = from.start;
    if (until) query.until = until.next;
    return query;
  }

  function renderRows() {
    const list = find('#history-list');
    if (!list) return;
    if (view.entries.length === 0) {
      list.innerHTML = '<div class="history-empty">暂无记录</div>';
    } else {
      list.innerHTML = view.entries.map((e) => `<div class="history-row" data-id="${escapeHtml(String(e.id))}">`
        + `<div class="history-cell">${escapeHtml(localTimeText(e.at))}</div>`
        + `<div class="history-cell history-action">${escapeHtml(e.action)}</div>`
        + `<div class="history-cell" title="${escapeHtml(e.code)}">${escapeHtml(e.number)}</div>`
        + `<div class="history-cell">${escapeHtml(invoiceTypeName(e.type) || '--')}</div>`
        + `<div class="history-cell">${escapeHtml(e.date || '--')}</div>`
        + `<div class="history-cell" title="${escapeHtml(e.sellerName)}">${escapeHtml(e.sellerName || '--')}</div>`
        + `<div class="history-cell" title="${escapeHtml(e.fileName)}">${escapeHtml(e.fileName || '--')}</div>`
        + '<div class="history-cell"><button type="button" class="history-delete-btn">删除</button></div>'
        + '</div>').join('');
    }
    const pages = Math.max(1, Math.ceil(view.total / HISTORY_PAGE_SIZE));
    const pager = find('#history-pager-text');
    if (pager) pager.textContent = `第 ${view.page + 1}/${pages} 页，共 ${view.total} 条`;
    const prev = find('#history-prev-btn');
    const next = find('#history-next-btn');
    if (prev) prev.disabled = view.page === 0;
    if (next) next.disabled = view.page + 1 >= pages;
    const clear = find('#history-clear-btn');
    if (clear) clear.disabled = view.total === 0;
  }

  async function loadPage(page) {
    try {
      const reply = await apis.SearchHistory(JSON.stringify({
        ...view.query, offset: page * HISTORY_PAGE_SIZE, limit: HISTORY_PAGE_SIZE,
      }));
      view.total = Number(reply?.total) || 0;
      // A page emptied by deletions shows the one before it.
      if (page > 0 && page * HISTORY_PAGE_SIZE >= view.total) return loadPage(Math.max(0, Math.ceil(view.total / HISTORY_PAGE_SIZE) - 1));
      view.page = page;
      view.entries = Array.isArray(reply?.entries) ? reply.entries : [];
    } catch (error) {
      console.warn('[历史记录读取失败]', engineText(error));
      view.page = 0;
      view.total = 0;
      view.entries = [];
      services.notice.error(failureText(error, '历史记录读取失败'));
    }
    renderRows();
    return undefined;
  }

  function search() {
    view.query = readQuery();
    return loadPage(0);
  }

  function showConfirm(shown) {
    find('#history-confirm')?.classList.toggle('hidden', !shown);
    const text = find('#history-confirm-text');
    if (text) text.textContent = `确定清空全部 ${view.total} 条历史记录？清空后无法恢复。`;
  }

  async function deleteEntry(id) {
    try {
      await apis.DeleteHistoryEntry(String(id));
    } catch (error) {
      console.warn('[历史记录删除失败]', engineText(error));
      services.notice.error(failureText(error, '历史记录删除失败'));
    }
    await loadPage(view.page);
    await refreshMarks();
  }

  async function clearAll() {
    showConfirm(false);
    try {
      await apis.ClearHistory();
      services.notice.success('历史记录已清空');
    } catch (error) {
      console.warn('[历史记录清空失败]', engineText(error));
      services.notice.error(failureText(error, '历史记录清空失败'));
    }
    await loadPage(0);
    await refreshMarks();
  }

  // Every entry the search finds, newest first, as a workbook saved where the user chooses.
  async function exportWorkbook() {
    const button = find('#history-export-btn');
    if (button) button.disabled = true;
    try {
      const reply = await apis.SearchHistory(JSON.stringify({ ...view.query, offset: 0, limit: -1 }));
      const entries = Array.isArray(reply?.entries) ? reply.entries : [];
      const XLSX = deps.getXlsx();
      const book = XLSX.utils.book_new();
      XLSX.utils.book_append_sheet(book, XLSX.utils.json_to_sheet(historyWorkbookRows(entries)), '处理记录');
      const bytes = new Uint8Array(XLSX.write(book, { bookType: 'xlsx', type: 'array' }));
      await apis.SaveGeneratedFile(await bytesToBase64(bytes, XLSX_MIME), historyWorkbookName(new Date()), 'xlsx', '');
    } catch (error) {
      console.warn('[历史记录导出失败]', engineText(error));
      services.notice.error(failureText(error, '历史记录导出失败'));
    } finally {
      if (button) button.disabled = false;
    }
  }

  function openHistoryView() {
    if (!modal) return undefined;
    modal.classList.remove('hidden');
    showConfirm(false);
    return search();
  }

  function closeHistoryView() {
    modal?.classList.add('hidden');
  }

  function isOpen() {
    return Boolean(modal) && !modal.classList.contains('hidden');
  }

  // The view's own controls; called once at start-up.
  function bindHistoryView() {
    if (!modal) return;
    const on = (selector, type, handler) => find(selector)?.addEventListener(type, handler);
    on('#history-close-btn', 'click', closeHistoryView);
    modal.addEventListener('click', (event) => {
      if (event.target === modal) closeHistoryView();
    });
    on('#history-search-form', 'submit', (event) => {
      event.preventDefault();
      search();
    });
    on('#history-prev-btn', 'click', () => loadPage(view.page - 1));
    on('#history-next-btn', 'click', () => loadPage(view.page + 1));
    on('#history-export-btn', 'click', exportWorkbook);
    on('#history-clear-btn', 'click', () => showConfirm(true));
    on('#history-confirm-cancel-btn', 'click', () => showConfirm(false));
    on('#history-confirm-ok-btn', 'click', clearAll);
    on('#history-list', 'click', (event) => {
      const button = event.target.closest?.('.history-delete-btn');
      const row = button?.closest('.history-row');
      if (row) deleteEntry(row.getAttribute('data-id'));
    });
  }

  return { notify, refreshMarks, openHistoryView, closeHistoryView, isOpen, bindHistoryView };
}
