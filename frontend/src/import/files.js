// import/: files in, read by the page workers and recognised. Imports nothing of the other
// subsystems, only the workspace's shared helpers.
//
// The files service: invoice files picked in the host's dialog or dropped on the window become
// invoice records with their pages (sizes; the images are drawn when shown, page-images.js) and
// recognised QR fields; clearing empties the list.
import { engineText, failureText } from './failure-text.js';
import {
  convertHostRecords,
  createInvoiceRecord,
  isSupportedInvoiceName,
  readImageFile,
  readPdfFile,
  readToPages,
  startRead,
} from './import.js';
import { createRecognition } from './recognition.js';
import { betterPartner, heldFileIds, joinSameInvoice } from './same-invoice.js';
import { PDF_CMAP_URL, PDF_STANDARD_FONT_URL } from '../workspace/constants.js';
import { WorkerFallback, getPageWorkers } from './worker-pool.js';
import { isInvoicePayload } from './qr-scan.js';
import { readPrintedFields } from './printed-fields.js';

const NO_INVOICE_WARNING = '未检测到有效发票文件，请重新上传！';
const QUEUE_REDRAW_MS = 250;
// Files handled in one task when a batch is taken in or handed out to the workers.
const BATCH_SLICE = 50;

// How many files a worker may have fetched ahead of its work.
const READ_AHEAD_PER_WORKER = 2;
// How many of the host's readings the page waits for at once (each holds a bridge thread).
const HOST_READS_AHEAD = 4;

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

// The host's text items of a first page ([text, x, y, width, size] each, in the page's top-down
// points as a viewer shows it) as printed-fields.js takes them; null when the host sent none.
function hostTextItems(list) {
  if (!Array.isArray(list)) return null;
  const items = [];
  for (const entry of list) {
    if (!Array.isArray(entry) || typeof entry[0] !== 'string') continue;
    const [text, x, y, width, size] = entry;
    if (![x, y, width, size].every(Number.isFinite)) continue;
    items.push({ text, x, y, width, size });
  }
  return items;
}

// Runs the work handed in with at most `limit` of them unfinished at a time, in order.
function limitRunning(limit) {
  let running = 0;
  const waiting = [];
  const startNext = () => {
    if (running >= limit || waiting.length === 0) return;
    running += 1;
    waiting.shift()();
  };
  return async (work) => {
    await new Promise((resolve) => {
      waiting.push(resolve);
      startNext();
    });
    try {
      return await work();
    } finally {
      running -= 1;
      startNext();
    }
  };
}

export function createFilesService(ctx) {
  const { state, constants, apis, deps, services } = ctx;
  const recognition = createRecognition(ctx);

  // Batches still processing, and a count bumped by every clear: a batch started before the
  // latest clear stops and leaves the progress counters alone.
  const runningBatches = new Set();
  let clearGeneration = 0;

  // Reads a file on the page thread, where no worker can.
  async function readHere(record) {
    const decoders = await deps.getQrDecoders();
    const scanRegions = constants.QR_SCAN_REGIONS;
    if (record.ext === 'pdf') {
      return readPdfFile(record.file, {
        pdfjs: deps.getPdfRenderer(), cMapUrl: PDF_CMAP_URL, standardFontDataUrl: PDF_STANDARD_FONT_URL, decoders, scanRegions,
      });
    }
    return readImageFile(record.file, { decoders, scanRegions });
  }

  function isListed(record) {
    return state.files.includes(record);
  }

  // During a batch the queue is redrawn after a file at most every QUEUE_REDRAW_MS, or ten times
  // as long as the last redraw took: a redraw costs more the longer the list, and files now finish
  // faster than anyone can read the rows. The last redraw is never skipped: a batch flushes it.
  let queueRedrawTimer = 0;
  let queueRedrawnAt = -Infinity;
  let queueRedrawGap = QUEUE_REDRAW_MS;
  function redrawQueueNow() {
    clearTimeout(queueRedrawTimer);
    queueRedrawTimer = 0;
    const start = performance.now();
    services.queue.renderQueue();
    queueRedrawnAt = performance.now();
    queueRedrawGap = Math.max(QUEUE_REDRAW_MS, 10 * (queueRedrawnAt - start));
  }
  function redrawQueueSoon() {
    if (queueRedrawTimer) return;
    const wait = queueRedrawnAt + queueRedrawGap - performance.now();
    if (wait <= 0) redrawQueueNow();
    else queueRedrawTimer = setTimeout(redrawQueueNow, wait);
  }

  // What the host read of a file at import (its pages and QR code), or null when it read no
  // invoice code there: the page's own decoders read that file then.
  async function hostRead(record) {
    if (!record.fileId) return null;
    let code = null;
    try {
      code = await apis.ReadInvoiceCode(record.fileId);
    } catch (error) {
      console.warn(`[主机读取失败] ${record.name}`, engineText(error));
      return null;
    }
    const pages = Array.isArray(code?.pages) ? code.pages : [];
    const sized = pages.length > 0 && pages.every((page) => page.pageWidth > 0 && page.pageHeight > 0);
    if (!sized || !isInvoicePayload(code.text)) return null;
    const turns = Number.isInteger(code.turns) ? ((code.turns % 4) + 4) % 4 : 0;
    const read = { pages, scan: { text: code.text, turns }, readBy: `host: ${code.pass}` };
    const items = hostTextItems(code.textItems);
    if (items) read.printed = readPrintedFields(items, { pageHeight: pages[0].pageHeight });
    return read;
  }

  // What a PDF the host read prints (seller, buyer, amounts...): from the first page's text the
  // host laid out with its reading, else read by a page worker, which draws nothing for it (the
  // host cannot map every font's codes to text). Without a worker, or when that fails, the host's
  // reading stands alone and the printed fields stay empty.
  async function withPrintedText(record, read, { pool, ahead, wanted }) {
    if (record.ext !== 'pdf' || !pool || read.printed) return read;
    try {
      const text = await ahead(() => (wanted() ? startRead(record, {
        pool, cMapUrl: PDF_CMAP_URL, standardFontDataUrl: PDF_STANDARD_FONT_URL, scanRegions: null, wanted,
      }) : Promise.reject(new WorkerFallback('not wanted'))));
      return { ...read, printed: text.printed ?? null };
    } catch (error) {
      if (!(error instanceof WorkerFallback)) console.warn(`[票面文字读取失败] ${record.name}`, engineText(error));
      return read;
    }
  }

  // Files are read (their page sizes, QR codes and a PDF's first page text) by the host first, at
  // import, on every core; what it could not read goes to the page workers, all files of a batch
  // handed out at once so that every core is busy; the batch still takes the results one file after
  // the other, in order. A file the workers hand back is read on the page thread. The files' bytes
  // are fetched from the host a few jobs ahead of the workers: no worker waits for its next file,
  // and a large batch is never held in the page whole.
  async function startReads(records, stillWanted) {
    const pool = getPageWorkers();
    const jobs = new Map();
    const askHost = limitRunning(HOST_READS_AHEAD);
    const ahead = limitRunning(READ_AHEAD_PER_WORKER * (pool ? pool.size : 1));
    for (const [index, record] of records.entries()) {
      if (index > 0 && index % BATCH_SLICE === 0) await nextTask();
      if (record.ext === 'data') continue;
      const wanted = () => stillWanted(record);
      const job = askHost(() => (wanted() ? hostRead(record) : null)).then((read) => {
        if (read) return withPrintedText(record, read, { pool, ahead, wanted });
        if (!pool || !wanted()) throw new WorkerFallback(pool ? 'not wanted' : 'no workers');
        return ahead(() => (wanted() ? startRead(record, {
          pool,
          cMapUrl: PDF_CMAP_URL,
          standardFontDataUrl: PDF_STANDARD_FONT_URL,
          scanRegions: constants.QR_SCAN_REGIONS,
          wanted,
        }) : Promise.reject(new WorkerFallback('not wanted'))));
      });
      job.catch(() => {}); // awaited in turn, or never when the record is gone
      jobs.set(record, job);
    }
    return jobs;
  }

  // The record's pages and what its first page's QR code reads.
  // `readBy` says which pass read the code (for diagnosis only).
  async function readRecord(record, job) {
    if (job) {
      try {
        const read = await job;
        return { ...readToPages(record, read), readBy: read.readBy ?? 'page worker' };
      } catch (error) {
        if (!(error instanceof WorkerFallback)) throw error;
      }
    }
    return { ...readToPages(record, await readHere(record)), readBy: 'page' };
  }

  // A file of an invoice already listed in another format joins that row; the row that goes keeps
  // its host files (the joined row holds them) and its pages.
  function joinListed(record) {
    const joined = joinSameInvoice(state.files, record);
    if (!joined) return;
    state.files = joined.files;
    joined.folded.pages = [];
  }

  async function importFiles(fileObjects) {
    const queue = services.queue;
    const kept = Array.from(fileObjects || []).filter((file) => isSupportedInvoiceName(file && file.name));
    const base = state.files.length;
    const records = kept.map((file, index) => createInvoiceRecord(file, base + index));

    if (records.length === 0) {
      if (runningBatches.size === 0) {
        state.isUploading = false;
        state.uploadTotal = 0;
        state.uploadDone = 0;
        queue.renderQueue();
        services.toolbar.renderUploadState();
        services.toolbar.renderToolbarState();
        queue.applySort();
      }
      return;
    }

    const batch = { generation: clearGeneration };
    const live = () => batch.generation === clearGeneration;
    // A batch that starts while another runs joins its progress count.
    if (runningBatches.size === 0) {
      state.uploadTotal = records.length;
      state.uploadDone = 0;
    } else {
      state.uploadTotal += records.length;
    }
    runningBatches.add(batch);
    state.files = state.files.concat(records);
    state.isUploading = true;
    // The readings are asked for first (the host's, and the workers' for what it cannot read): they
    // run on their own threads while the page draws the new rows, in a task of its own.
    // Files whose own data names their invoice come last: by then the invoice's PDF may be listed,
    // and a file it joins is never read (it is read only when it is still wanted then).
    const readLast = records.filter((record) => record.ext !== 'data' && record.invoiceData);
    const readFirst = records.filter((record) => !readLast.includes(record));
    const handedOut = startReads(readFirst, (record) => live() && isListed(record));
    queue.renderQueue();
    services.toolbar.renderUploadState();
    services.toolbar.renderToolbarState();
    await nextTask();

    const jobs = await handedOut;
    for (const [index, record] of [...readFirst, ...readLast].entries()) {
      if (!live()) break;
      if (index === readFirst.length) {
        // The first files are listed: the last go out to the workers, those no listed file takes in.
        const wanted = readLast.filter((last) => !betterPartner(state.files, last));
        for (const [last, job] of await startReads(wanted, (last) => live() && isListed(last))) jobs.set(last, job);
      }
      if (isListed(record)) {
        record.previewError = '';
        let scan = null;
        let printed = null;
        try {
          // Invoice data alone has no pages to read, nor has a file that joins a better one.
          const unread = record.ext === 'data' || betterPartner(state.files, record);
          const read = unread ? { pages: [], quarterTurns: 0, scan: null } : await readRecord(record, jobs.get(record));
          record.pages = read.pages;
          record.quarterTurns = read.quarterTurns;
          record.qrReadBy = read.readBy ?? '';
          scan = read.scan;
          printed = read.printed;
          record.previewStatus = 'ready';
        } catch (error) {
          record.previewStatus = 'failed';
          record.pages = [];
          record.previewError = failureText(error);
          console.warn(`[预览生成失败] ${record.name}`, engineText(error));
        }
        if (!live() || !isListed(record)) {
          record.pages = [];
          if (!live()) break;
        } else {
          await recognition.recognizeInvoice(record, scan, printed);
          joinListed(record);
        }
      }
      if (!live()) break;
      state.uploadDone += 1;
      redrawQueueSoon();
      services.toolbar.renderUploadState();
    }
    if (queueRedrawTimer) redrawQueueNow();

    runningBatches.delete(batch);
    if (!live()) return;
    if (runningBatches.size === 0) {
      state.isUploading = false;
      state.uploadTotal = 0;
      state.uploadDone = 0;
    }
    queue.applySort();
    // Invoices met before (printed, saved or exported) get their mark.
    await services.history.refreshMarks();
  }

  // Returns whether anything usable came of the reply.
  async function importHostRecords(reply) {
    // Hundreds of files are turned into file objects a slice at a time, so that the page keeps
    // answering meanwhile.
    const entries = Array.isArray(reply) ? reply : [];
    const fileObjects = [];
    for (let at = 0; at < entries.length; at += BATCH_SLICE) {
      if (at > 0) await nextTask();
      fileObjects.push(...convertHostRecords(entries.slice(at, at + BATCH_SLICE)));
    }
    if (fileObjects.length === 0) return false;
    await importFiles(fileObjects);
    return true;
  }

  async function openNativeFileDialog() {
    try {
      const reply = await apis.OpenInvoiceFiles();
      const usable = await importHostRecords(reply);
      // A cancelled dialog gives an empty list and shows nothing.
      if (!usable && Array.isArray(reply) && reply.length > 0) {
        services.notice.warning(NO_INVOICE_WARNING);
      }
    } catch (error) {
      console.warn('[读取发票文件失败]', engineText(error));
      services.notice.error(failureText(error));
    }
  }

  async function handleDroppedPaths(paths) {
    if (!Array.isArray(paths) || paths.length === 0) return;
    const kept = paths.filter((path) => typeof path === 'string' && path.trim() !== '');
    if (kept.length === 0) return;
    try {
      const reply = await apis.LoadInvoiceFiles(kept);
      const usable = await importHostRecords(reply);
      if (!usable) {
        services.notice.warning(NO_INVOICE_WARNING);
      }
    } catch (error) {
      console.warn('[读取发票文件失败]', engineText(error));
      services.notice.error(failureText(error));
    }
  }

  // The released files and pages leave the engine only once their wrappers are collected;
  // the shell exposes a full collection for this (cheap with the list gone), asked for once the
  // list is drawn empty.
  let collectTimer = 0;
  function collectSoon() {
    if (typeof globalThis.gc !== 'function') return;
    clearTimeout(collectTimer);
    collectTimer = setTimeout(() => globalThis.gc(), 1000);
  }

  // Records leaving the list: the host lets go of its copies of their files and of the files
  // joined into them (a file listed twice has one copy per import, each with its own id).
  function releaseRecords(records) {
    const ids = [];
    for (const record of records) ids.push(...heldFileIds(record));
    if (ids.length > 0) apis.ReleaseInvoiceFiles(ids).catch((error) => console.warn('[释放文件失败]', engineText(error)));
  }

  function clearFiles() {
    releaseRecords(state.files);
    clearGeneration += 1;
    runningBatches.clear();
    state.files = [];
    state.previewPages = [];
    state.isRecognizing = false;
    state.isUploading = false;
    state.uploadDone = 0;
    state.uploadTotal = 0;
    services.renderAll();
    collectSoon();
  }

  return {
    openNativeFileDialog,
    handleDroppedPaths,
    clearFiles,
    releaseRecords,
    importHostRecords,
    importFiles,
  };
}
