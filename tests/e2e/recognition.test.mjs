// Recognition of what people really drop: the degraded invoice set (tests/fixtures/out/degraded:
// blurred, scaled down, rotated, JPEG-damaged, faded, noisy, photographed, turned pages, noisy
// scans and small codes in PDFs) imported through the real app; every file must give its own payload.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { BUILD, startHost, waitFor } from './lib/host.mjs';
import { generateFixtures, OUT_DIR } from '../fixtures/generate.mjs';

const require = createRequire(import.meta.url);

// The folder CMake had Vite build the page bundle into.
function distDir() {
  const cache = readFileSync(join(BUILD, 'CMakeCache.txt'), 'utf8');
  return cache.match(/^TQ_DIST_DIR:PATH=(.*)$/m)[1];
}
let manifest;

before(async () => { manifest = await generateFixtures(); });

async function settle(page, count) {
  await waitFor(() => page.evaluate((n) => {
    const { state } = window.tqWorkspace;
    return state.files.length === n && !state.isUploading && !state.isRecognizing
      && state.files.every((f) => f.recognitionStatus === 'ready' || f.recognitionStatus === 'unrecognized');
  }, count), 300000, 'the import to finish');
}

describe('the degraded invoice set', () => {
  let host;
  // Console lines of the page and its workers (a worker's decoder that fails to load says so there).
  const consoleLines = [];
  const workers = [];
  before(async () => {
    host = await startHost();
    host.page.on('console', (message) => consoleLines.push(message.text()));
    // Idle page workers end after a few seconds: remember every one that started.
    host.page.on('workercreated', (worker) => workers.push(worker.url()));
    await waitFor(() => host.page.evaluate(() => !!window.tqWorkspace), 20000, 'the workspace start-up');
  });
  after(async () => { await host.kill(); host.cleanup(); });

  test('every degraded file, image or PDF, is read with its own payload', async (t) => {
    const { page } = host;
    const files = manifest.folders.degraded.imports;
    await page.evaluate(() => window.tqWorkspace.services.files.clearFiles());
    await page.evaluate((list) => window.tqWorkspace.services.files.handleDroppedPaths(list), [join(OUT_DIR, 'degraded')]);
    await settle(page, files.length);
    const read = await page.evaluate(() => window.tqWorkspace.state.files.map((f) => ({
      name: f.name, previewStatus: f.previewStatus, recognitionStatus: f.recognitionStatus,
      recognitionError: f.recognitionError, qrRawText: f.qrRawText, invoiceNumber: f.invoiceNumber, readBy: f.qrReadBy,
    })));
    assert.deepEqual(read.map((r) => r.name).sort(), [...files].sort());

    const rates = {};
    const misses = [];
    for (const record of read) {
      const entry = manifest.fixtures.find((item) => item.file === `degraded/${record.name}`);
      const rate = (rates[entry.degradation] ??= { read: 0, of: 0 });
      rate.of += 1;
      if (record.recognitionStatus === 'ready' && record.qrRawText === entry.expect.qrRawText) rate.read += 1;
      else misses.push(`${record.name}: ${record.recognitionStatus} ${record.recognitionError || record.qrRawText}`);
      assert.equal(record.previewStatus, 'ready', record.name);
    }
    t.diagnostic(Object.entries(rates).map(([kind, { read: n, of }]) => `${kind} ${n}/${of}`).join(', '));
    assert.deepEqual(misses, []);
    // The host reads what it can at import; the rest (codes only the page's looks and decoders
    // find) is read by the page workers, the second pass.
    const passes = {};
    for (const record of read) (passes[record.readBy] ??= []).push(record.name);
    t.diagnostic(Object.entries(passes).map(([pass, names]) => `${pass}: ${names.length}`).join(', '));
    assert.ok(read.some((record) => record.readBy.startsWith('host: ')), 'the host read some');
    assert.ok((passes['page worker'] ?? []).length > 0, 'the page workers read what the host could not');
    // The PDFs were read in the page workers, with zxing-cpp loaded there too.
    assert.ok(workers.some((url) => /page-worker/.test(url)), 'a page worker ran');
    assert.ok(consoleLines.some((line) => line.startsWith('[二维码识别成功] ') && /\.pdf /.test(line)), 'a PDF was read');
    assert.deepEqual(consoleLines.filter((line) => line.includes('zxing 未能加载')), []);
    for (const record of read) {
      const entry = manifest.fixtures.find((item) => item.file === `degraded/${record.name}`);
      assert.equal(record.invoiceNumber, entry.expect.invoiceNumber, record.name);
    }
  });

  test('the decoder is a page asset served as WebAssembly; the page allows WebAssembly and nothing more', async () => {
    const { page } = host;
    const assets = readdirSync(join(distDir(), 'assets')).filter((name) => name.endsWith('.wasm'));
    assert.equal(assets.length, 1, assets.join(' '));
    assert.match(assets[0], /^zxing_reader-.+\.wasm$/);
    const expectedSize = readFileSync(require.resolve('zxing-wasm/reader/zxing_reader.wasm')).length;
    const served = await page.evaluate((url) => new Promise((resolve) => {
      const request = new XMLHttpRequest();
      request.open('GET', url);
      request.responseType = 'arraybuffer';
      request.onload = () => resolve({
        status: request.status,
        type: request.getResponseHeader('content-type'),
        size: request.response.byteLength,
        valid: WebAssembly.validate(request.response),
      });
      request.onerror = () => resolve({ status: -1 });
      request.send();
    }), `assets/${assets[0]}`);
    assert.deepEqual(served, { status: 200, type: 'application/wasm', size: expectedSize, valid: true });
    // Nothing broader than WebAssembly: an inline script is still refused by the policy.
    const policy = await page.evaluate(() => new Promise((resolve) => {
      const meta = document.querySelector('meta[http-equiv="Content-Security-Policy"]').content;
      const scriptSrc = meta.split(';').map((part) => part.trim()).find((part) => part.startsWith('script-src'));
      document.addEventListener('securitypolicyviolation', (event) => {
        resolve({ scriptSrc, refused: event.effectiveDirective, ran: window.__inlineRan === true });
      }, { once: true });
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.append(script);
      script.remove();
    }));
    assert.deepEqual(policy, { scriptSrc: "script-src 'self' 'wasm-unsafe-eval'", refused: 'script-src-elem', ran: false });
  });
});
