#!/usr/bin/env node
// Benchmark: N one-page invoice PDFs dropped into the real app (the e2e host), then the merged PDF
// and printing every sheet into a PDF file. Prints figures; asserts nothing.
//
//   node bench/run.mjs [--count N] [--json] [--no-print] [--platform] [--qr-image | --photos] [--printer cups|raster] [--native]
//     (default N = 100; TQ_BUILD_DIR picks the build; --platform drops the same invoices as the tax
//     platform's ZIP, each as PDF + OFD + XML, instead of a folder of PDFs; --qr-image writes the
//     invoices with their QR code as an embedded 300 × 300 picture; --photos drops N phone photos
//     of printed invoices (4000 × 3000 JPEG) instead; --printer cups prints to
//     a CUPS queue on a loopback cupsd with an IPP Everywhere printer (root), --printer raster
//     also draws the merged PDF as a 600 dpi device printer gets it; --native also runs the native
//     bar on the same files in the same run: bench/native_bar.py, PyMuPDF, Pillow and zxing-cpp on
//     one core, nothing shown)
//
// Figures:
//   import + recognition   drop → every row read (page sizes) and its QR code read
//   drop → preview         drop → the "dual" sheets installed after the batch and the page images
//                          of the sheets in view loaded and decoded
//   dual rebuild           one more full rebuildPreview of the same list, timed in the page
//   merged PDF             downloadPreview: the sheet plan sent to the host, which writes the vector
//                          PDF from the source files, saved through the scripted save dialog
//   PDF size               the saved file, and the input files together
//   print                  printPreview: the sheet plan sent to the host, which builds the same vector
//                          PDF and prints it on the e2e host's 300 dpi PDF printer (print-to-file:
//                          the document itself written as the printer's file)
//   to CUPS                --printer cups: printPreview until the queue has the job (the host's call
//                          returns once the job is processing), and the bytes cupsd spooled for it
//   raster 600 dpi         --printer raster: the merged PDF drawn onto a 600 dpi PDF printer (the
//                          device printers' path), its time and the peak memory meanwhile
//   CPU time               user + system time of the host's process tree from drop to preview shown
//   peak memory            highest sum of RSS over tq-e2e-host and all its descendants
//                          (QtWebEngineProcess zygote, renderer, GPU/utility), sampled from /proc;
//                          also the highest until the preview was shown and before printing starts
//   after clear            the same sum 5 s and 15 s after the list was cleared (the host gives
//                          freed memory back on a 10 s timer)
//   second round           the same files imported again and cleared: the sum must not keep growing
//   long tasks             main-thread tasks over 200 ms in the page (PerformanceObserver 'longtask')
//   native                 --native: the same files read by a plain native program (each PDF's
//                          top-left third drawn at 144 dpi, or each photo decoded at half size, then
//                          zxing-cpp) and the same PDFs merged two to a sheet with qpdf; and the app's
//                          drop → preview and merged PDF as multiples of those
import { readFileSync, readdirSync, statSync, existsSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { tmpdir, cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { BUILD, startHost, tempDir, waitFor, sleep } from '../tests/e2e/lib/host.mjs';
import { spawnDevService } from '../tests/e2e/lib/account-service.mjs';
import { writeBenchInvoices, writeBenchPhotos, writeBenchPlatformZip } from './invoices.mjs';
import { startPrintService } from '../tests/e2e/lib/print-service.mjs';

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const COUNT = Number(option('--count', '100'));
const AS_JSON = process.argv.includes('--json');
const PRINT = !process.argv.includes('--no-print');
const PLATFORM = process.argv.includes('--platform');
// The invoices' QR code as an embedded picture (as the platform's PDFs carry it) instead of drawn.
const QR_IMAGE = process.argv.includes('--qr-image');
// Phone photos of printed invoices (4000 × 3000 JPEG) instead of PDFs.
const PHOTOS = process.argv.includes('--photos');
const PRINTER = option('--printer', 'file');
const NATIVE = process.argv.includes('--native');
const log = (...args) => { if (!AS_JSON) console.error(...args); };

// --- memory of a process tree -----------------------------------------------------------------

function processTable() {
  const table = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'latin1');
      // the command name may hold blanks and parentheses: the parent id follows the last ")"
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      table.set(Number(entry), ppid);
    } catch { /* gone meanwhile */ }
  }
  return table;
}

function treeMembers(rootPid) {
  const table = processTable();
  const members = new Set([rootPid]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, ppid] of table) {
      if (!members.has(pid) && members.has(ppid)) {
        members.add(pid);
        grew = true;
      }
    }
  }
  return members;
}

// CPU time (user + system) spent so far by the process tree, in ms: on a machine shared with other
// work this tells what the import costs where its wall-clock time depends on the load.
function treeCpuMs(rootPid) {
  let ticks = 0;
  for (const pid of treeMembers(rootPid)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch { /* gone meanwhile */ }
  }
  return ticks * 10; // USER_HZ is 100 on Linux
}

function treeRssBytes(rootPid) {
  const members = treeMembers(rootPid);
  let total = 0;
  const each = [];
  for (const pid of members) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'latin1');
      const match = /^VmRSS:\s+(\d+) kB/m.exec(status);
      const type = /--type=([a-z-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'latin1'));
      if (match) {
        total += Number(match[1]) * 1024;
        each.push(`${type ? type[1] : /^Name:\s+(\S+)/m.exec(status)[1]} ${Math.round(Number(match[1]) / 1024)} MB`);
      }
    } catch { /* gone meanwhile */ }
  }
  return { bytes: total, processes: members.size, each };
}

function memorySampler(pid, everyMs = 200) {
  let peak = 0;
  let peakProcesses = 0;
  let peakByProcess = [];
  const timer = setInterval(() => {
    const { bytes, processes, each } = treeRssBytes(pid);
    if (bytes > peak) {
      peak = bytes;
      peakProcesses = processes;
      peakByProcess = each;
    }
  }, everyMs);
  return {
    peak: () => peak,
    stop() { clearInterval(timer); return { peak, peakProcesses, peakByProcess }; },
  };
}

// --- the reference service (confirms a login session at its first poll) -----------------------

async function startService() {
  const dataDir = tempDir('tq-bench-svc-');
  const { proc, url, exited } = await spawnDevService(['--data-dir', dataDir, '--auto-confirm-after', '1']);
  return {
    url,
    async stop() {
      proc.kill('SIGTERM');
      await exited;
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Runs a service operation in the page and times it there; polled, so that a long operation does
// not run into the debugging protocol's time limit.
async function timeInPage(page, service, operation) {
  await page.evaluate((s, o) => {
    window.__timed = null;
    const start = performance.now();
    Promise.resolve(window.tqWorkspace.services[s][o]()).then(
      () => { window.__timed = { ms: performance.now() - start }; },
      (error) => { window.__timed = { error: String(error && error.message ? error.message : error) }; },
    );
  }, service, operation);
  const result = await waitFor(() => page.evaluate(() => window.__timed), 3600000, operation);
  if (result.error) throw new Error(`${operation}: ${result.error}`);
  return result.ms;
}

// --- run --------------------------------------------------------------------------------------

const mb = (bytes) => `${(bytes / 1048576).toFixed(0)} MB`;
const sec = (ms) => `${(ms / 1000).toFixed(1)} s`;

async function main() {
  log(`generating ${COUNT} invoices…`);
  const folder = PHOTOS ? writeBenchPhotos(join(tmpdir(), `tq-bench-photos-${COUNT}`), COUNT) : QR_IMAGE
    ? writeBenchInvoices(join(tmpdir(), `tq-bench-invoices-image-${COUNT}`), COUNT, { qrImage: true })
    : writeBenchInvoices(join(tmpdir(), `tq-bench-invoices-${COUNT}`), COUNT);
  const dropped = PLATFORM ? writeBenchPlatformZip(join(tmpdir(), `tq-bench-platform-${COUNT}.zip`), COUNT) : folder;
  const work = tempDir('tq-bench-run-');
  const mergedFile = join(work, 'merged.pdf');
  const native = {};
  if (NATIVE) {
    log('the native bar…');
    const bar = fileURLToPath(new URL('./native_bar.py', import.meta.url));
    const runNative = (...args) => JSON.parse(execFileSync('/usr/bin/python3', [bar, ...args], { stdio: ['ignore', 'pipe', 'inherit'] }).toString()).ms;
    native.nativeReadMs = runNative(PHOTOS ? 'photos' : 'qr', folder);
    if (!PHOTOS) native.nativeMergeMs = runNative('merge', folder, join(work, 'native-merged.pdf'));
  }
  const printedFile = join(work, 'printed.pdf');
  const service = await startService();
  const printService = PRINTER === 'cups' ? await startPrintService() : null;
  const printTo = printService ? { printQueue: printService.queue } : { printToPdf: printedFile };
  const host = await startHost({
    env: printService?.env, scenario: { serviceUrl: service.url, saveDialog: [mergedFile], ...printTo },
  });
  const { page } = host;
  const figures = { invoices: COUNT, cpus: cpus().length };
  try {
    await waitFor(() => page.evaluate(() => !!window.tqWorkspace), 30000, 'the workspace start-up');
    // Sign in through the host as the overlay would: open a session, poll it once (confirmed).
    await page.evaluate(async () => {
      const session = await window.App.CreateWechatLoginSession();
      const status = await window.App.PollWechatLoginSession(session.sessionId);
      if (!status.authorized) throw new Error('sign-in not confirmed');
    });
    await page.evaluate(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
      }).observe({ entryTypes: ['longtask'] });
    });
    await sleep(1000);
    figures.idleMemoryBytes = treeRssBytes(host.proc.pid).bytes;

    const memory = memorySampler(host.proc.pid);
    const sheetsExpected = Math.ceil(COUNT / 2);
    log('importing…');
    const pageNow = () => page.evaluate(() => performance.now());
    const phaseStarts = { import: await pageNow() };
    const cpu0 = treeCpuMs(host.proc.pid);
    // Timed in the page, which watches for the end itself every 10 ms (the harness's own polling
    // would add up to its interval to each figure).
    await page.evaluate((path, n, sheets) => {
      // Every page image of the sheets in the preview's view loaded and decoded (they are made
      // lazily: an image not yet there would make the preview look ready when it is not).
      const imagesShown = async () => {
        const box = document.querySelector('.preview-box').getBoundingClientRect();
        const inView = Array.from(document.querySelectorAll('#page-list img')).filter((image) => {
          const r = image.getBoundingClientRect();
          return r.bottom > box.top && r.top < box.bottom && r.right > box.left && r.left < box.right;
        });
        if (inView.length === 0 || !inView.every((image) => image.complete && image.naturalWidth > 0)) return false;
        await Promise.all(inView.map((image) => image.decode()));
        return true;
      };
      window.__dropTimes = null;
      const start = performance.now();
      const times = {};
      const { state, services } = window.tqWorkspace;
      services.files.handleDroppedPaths([path]).catch(() => {});
      const imported = () => state.files.length === n && !state.isUploading && !state.isRecognizing
        && state.files.every((f) => f.recognitionStatus === 'ready' || f.recognitionStatus === 'unrecognized');
      const watch = async () => {
        if (times.importMs === undefined && imported()) times.importMs = performance.now() - start;
        if (times.importMs !== undefined && state.previewPages.length === sheets && await imagesShown()) {
          times.previewMs = performance.now() - start;
          window.__dropTimes = times;
          return;
        }
        setTimeout(watch, 10);
      };
      watch();
    }, dropped, COUNT, sheetsExpected);
    const times = await waitFor(() => page.evaluate(() => window.__dropTimes), 3600000, 'the import and the preview');
    figures.importRecognitionMs = Math.round(times.importMs);
    figures.recognised = await page.evaluate(() => window.tqWorkspace.state.files.filter((f) => f.recognitionStatus === 'ready').length);
    figures.dropToPreviewMs = Math.round(times.previewMs);
    figures.dropToPreviewCpuMs = treeCpuMs(host.proc.pid) - cpu0;
    figures.peakToPreviewBytes = memory.peak();
    figures.loadAverage = loadavg()[0];
    figures.imagesInView = await page.evaluate(() => document.querySelectorAll('#page-list img[src]').length);

    log('rebuilding…');
    phaseStarts.rebuild = await pageNow();
    figures.dualRebuildMs = await timeInPage(page, 'preview', 'rebuildPreview');
    figures.sheets = await page.evaluate(() => window.tqWorkspace.state.previewPages.length);

    log('writing the merged PDF…');
    phaseStarts.pdf = await pageNow();
    figures.mergedPdfMs = await timeInPage(page, 'export', 'downloadPreview');
    figures.pdfBytes = existsSync(mergedFile) ? statSync(mergedFile).size : 0;
    figures.inputBytes = PLATFORM ? statSync(dropped).size : readdirSync(folder).reduce((sum, name) => sum + statSync(join(folder, name)).size, 0);

    figures.peakBeforePrintBytes = memory.peak();
    phaseStarts.print = await pageNow();
    if (PRINT) {
      log('printing…');
      figures.printMs = await timeInPage(page, 'preview', 'printPreview');
      figures.printedBytes = printService ? printService.spooledBytes() : existsSync(printedFile) ? statSync(printedFile).size : 0;
    }
    if (PRINTER === 'raster') {
      log('drawing the merged PDF at 600 dpi…');
      // the host process alone, where pages are rendered, above what it held before
      const hostRss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${host.proc.pid}/status`, 'latin1'))[1]) * 1024;
      const base = hostRss();
      let top = base;
      const sampler = setInterval(() => { top = Math.max(top, hostRss()); }, 100);
      const start = Date.now();
      const cpuStart = treeCpuMs(host.proc.pid);
      try {
        await page.evaluate((from, to) => window.TestHost.RasterPrint(from, to, '{"dpi":600}'), mergedFile, join(work, 'raster.pdf'));
      } finally {
        clearInterval(sampler);
      }
      figures.raster600Ms = Date.now() - start;
      figures.raster600CpuMs = treeCpuMs(host.proc.pid) - cpuStart;
      figures.raster600PeakBytes = top - base;
      figures.raster600Bytes = statSync(join(work, 'raster.pdf')).size;
    }
    const { peak, peakProcesses, peakByProcess } = memory.stop();
    figures.peakMemoryBytes = peak;
    figures.processes = peakProcesses;
    figures.peakByProcess = peakByProcess;
    if (NATIVE) {
      Object.assign(figures, native);
      figures.previewPerNative = Number((figures.dropToPreviewMs / native.nativeReadMs).toFixed(2));
      if (native.nativeMergeMs) figures.mergedPerNative = Number((figures.mergedPdfMs / native.nativeMergeMs).toFixed(2));
    }

    // Long tasks per phase (by their start in page time).
    const tasks = (await page.evaluate(() => window.__longTasks)).filter((t) => t.duration > 200);
    const bounds = [
      ['import', phaseStarts.import, phaseStarts.rebuild], ['rebuild', phaseStarts.rebuild, phaseStarts.pdf],
      ['pdf', phaseStarts.pdf, phaseStarts.print], ['print', phaseStarts.print, Infinity],
    ];
    figures.longTasks = Object.fromEntries(bounds.map(([phase, from, to]) => {
      const inPhase = tasks.filter((t) => t.start >= from && t.start < to);
      return [phase, {
        count: inPhase.length,
        longestMs: Math.round(Math.max(0, ...inPhase.map((t) => t.duration))),
        totalMs: Math.round(inPhase.reduce((sum, t) => sum + t.duration, 0)),
      }];
    }));

    await page.evaluate(() => window.tqWorkspace.services.files.clearFiles());
    await sleep(5000);
    figures.afterClearMemoryBytes = treeRssBytes(host.proc.pid).bytes;
    await sleep(10000);
    const settled = treeRssBytes(host.proc.pid);
    figures.afterClearSettledMemoryBytes = settled.bytes;
    figures.afterClearByProcess = settled.each;

    // A second round of the same files: what the engine keeps after the first (caches it reuses)
    // must not grow with every list.
    log('second round…');
    page.evaluate((path) => window.tqWorkspace.services.files.handleDroppedPaths([path]), dropped).catch(() => {});
    await waitFor(() => page.evaluate((n) => {
      const { state } = window.tqWorkspace;
      return state.files.length === n && !state.isUploading && state.previewPages.length === Math.ceil(n / 2);
    }, COUNT), 3600000, 'the second import');
    await page.evaluate(() => window.tqWorkspace.services.files.clearFiles());
    await sleep(15000);
    figures.afterSecondClearMemoryBytes = treeRssBytes(host.proc.pid).bytes;
  } finally {
    await host.kill();
    host.cleanup();
    await service.stop();
    printService?.stop();
    rmSync(work, { recursive: true, force: true });
  }

  if (AS_JSON) {
    console.log(JSON.stringify(figures, null, 2));
    return;
  }
  const rows = [
    ['invoices', `${figures.invoices} (${figures.recognised} recognised), ${figures.sheets} "dual" sheets`],
    ['import + recognition', sec(figures.importRecognitionMs)],
    ['drop → preview shown', `${sec(figures.dropToPreviewMs)} (${figures.imagesInView} page images made)`],
    ['  CPU time meanwhile', `${sec(figures.dropToPreviewCpuMs)} over all processes (load average ${figures.loadAverage.toFixed(1)} on ${figures.cpus} cores)`],
    ['dual rebuild (again)', sec(figures.dualRebuildMs)],
    ['merged PDF written', sec(figures.mergedPdfMs)],
    ['PDF size', `${(figures.pdfBytes / 1048576).toFixed(2)} MB (input files ${(figures.inputBytes / 1048576).toFixed(2)} MB)`],
    [printService ? 'printed to CUPS' : 'printed into a PDF', PRINT ? `${sec(figures.printMs)} (${(figures.printedBytes / 1048576).toFixed(2)} MB${printService ? ' spooled' : ''})` : 'not run'],
    ...(PRINTER === 'raster' ? [['raster 600 dpi', `${sec(figures.raster600Ms)} (CPU ${sec(figures.raster600CpuMs)}), host's peak ${mb(figures.raster600PeakBytes)} above its start (${mb(figures.raster600Bytes)} written)`]] : []),
    ['peak memory (RSS sum)', `${mb(figures.peakMemoryBytes)} over ${figures.processes} processes (idle ${mb(figures.idleMemoryBytes)}); before printing ${mb(figures.peakBeforePrintBytes)}`],
    ...(NATIVE ? [['native bar', `read ${sec(figures.nativeReadMs)} (drop → preview ${figures.previewPerNative} ×)${figures.nativeMergeMs ? `, 2-up merge ${sec(figures.nativeMergeMs)} (merged PDF ${figures.mergedPerNative} ×)` : ''}`]] : []),
    ['after clearing the list', `${mb(figures.afterClearMemoryBytes)} after 5 s, ${mb(figures.afterClearSettledMemoryBytes)} after 15 s`],
    ['after a second round, cleared', `${mb(figures.afterSecondClearMemoryBytes)} after 15 s`],
    ...Object.entries(figures.longTasks).map(([phase, t]) => [
      `long tasks > 200 ms, ${phase}`, `${t.count} (longest ${t.longestMs} ms, together ${sec(t.totalMs)})`,
    ]),
  ];
  const width = Math.max(...rows.map(([k]) => k.length));
  for (const [key, value] of rows) console.log(`${key.padEnd(width)}  ${value}`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
