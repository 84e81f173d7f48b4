#!/usr/bin/env node
// Benchmark: `tq-invoice FILE` until its row shows, for a first start (no window open) and for a
// hand-off to a running window. Prints figures; asserts nothing.
//
//   node bench/open-files.mjs [--runs N] [--program PATH]
//     (default 3 runs; the build's tq-invoice, or the installed /usr/bin/tq-invoice with --program)
//
// Figures (median and range over the runs):
//   first start   spawn of `tq-invoice invoice-normal.pdf` → its row listed with its number read
//   hand-off      spawn of `tq-invoice invoice.jpg` beside the open window → its row there too
//                 (the second start's own run, to its exit, in brackets)
// The row is looked for through the engine's remote debugging every 20 ms; the first start's
// figure includes waiting for that endpoint, which opens with the engine.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';
import { BUILD, freePort, tempDir, sleep, waitFor } from '../tests/e2e/lib/host.mjs';
import { generateFixtures, OUT_DIR } from '../tests/fixtures/generate.mjs';

const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : fallback;
};
const runs = Number(arg('--runs', 3));
const program = arg('--program', join(BUILD, 'tq-invoice'));

// The hand-off is timed to the row, so the polling is finer than the tests'.
const until = (check, what) => waitFor(check, 120000, what, 20);

async function once() {
  const home = tempDir('tq-bench-open-');
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  for (const file of ['invoice-normal.pdf', 'invoice.jpg']) copyFileSync(join(OUT_DIR, file), join(home, file));
  const port = await freePort();
  const env = {
    ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_RUNTIME_DIR: runtime,
    QT_QPA_PLATFORM: 'offscreen', QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
  };
  if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const rowsRead = async (page) => page.evaluate(() => (window.tqWorkspace
    ? window.tqWorkspace.state.files.filter((f) => f.recognitionStatus === 'ready').length
      * (document.querySelectorAll('#queue .queue-item').length === window.tqWorkspace.state.files.length ? 1 : 0)
    : 0));

  const started = performance.now();
  const first = spawn(program, ['invoice-normal.pdf'], { cwd: home, env, stdio: 'ignore' });
  let browser;
  await until(async () => { browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }); return true; }, 'the engine');
  let page;
  await until(async () => { page = (await browser.pages()).find((p) => p.url() === 'app://local/index.html'); return !!page; }, 'the page');
  await until(async () => (await rowsRead(page)) === 1, 'the first row');
  const firstStart = performance.now() - started;

  await sleep(1000);
  const handed = performance.now();
  const second = spawn(program, ['invoice.jpg'], { cwd: home, env, stdio: 'ignore' });
  const secondExit = new Promise((r) => second.on('exit', () => r(performance.now() - handed)));
  await until(async () => (await rowsRead(page)) === 2, 'the second row');
  const handOff = performance.now() - handed;
  const secondRun = await secondExit;

  browser.disconnect();
  first.kill('SIGTERM');
  await new Promise((r) => first.on('exit', r));
  rmSync(home, { recursive: true, force: true });
  return { firstStart, handOff, secondRun };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const show = (values) => `${(median(values) / 1000).toFixed(2)} s (${(Math.min(...values) / 1000).toFixed(2)}–${(Math.max(...values) / 1000).toFixed(2)})`;

await generateFixtures();
const results = [];
for (let i = 0; i < runs; i += 1) results.push(await once());
console.log(`program       ${program}`);
console.log(`first start   ${show(results.map((r) => r.firstStart))}`);
console.log(`hand-off      ${show(results.map((r) => r.handOff))} [second start to its exit ${show(results.map((r) => r.secondRun))}]`);
