// The product executable itself (no arguments, real platform) opens its window with the workspace on
// an X display: Xvfb writes its framebuffer to a file, which the test reads, and the page in the window
// is asked for a known element through the web engine's remote debugging.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';
import { BUILD, freePort, tempDir, waitFor, sleep } from './lib/host.mjs';

const xvfb = spawnSync('sh', ['-c', 'command -v Xvfb']).status === 0;
// Where every tool is installed by the scripts (CI), a missing Xvfb is a fault, not a reason to skip.
const skip = !xvfb && process.env.TQ_REQUIRE_ALL_TOOLS !== '1' && 'Xvfb is not installed';

// The framebuffer file is an XWD image; with 24-bit depth its pixels are the last width*height*4 bytes.
function readFramebuffer(file, width, height) {
  const data = readFileSync(file);
  const pixels = data.subarray(data.length - width * height * 4);
  return (x, y) => {
    const i = (y * width + x) * 4;
    return [pixels[i + 2], pixels[i + 1], pixels[i]];
  };
}

test('the app opens its window with the workspace page', { skip }, async () => {
  assert.ok(xvfb, 'Xvfb is not installed');
  const fbdir = tempDir('tq-xvfb-');
  const config = tempDir('tq-product-config-');
  // Xvfb picks a free display itself and writes its number to the pipe.
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-fbdir', fbdir, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let displayNumber = '';
  server.stdio[3].on('data', (d) => { displayNumber += d.toString(); });
  await waitFor(() => /\n/.test(displayNumber), 10000, 'Xvfb to name its display');
  const display = `:${displayNumber.trim()}`;
  const devtoolsPort = await freePort();
  const env = {
    // A socket folder of its own: the window is never handed to a copy of the program already open.
    ...process.env, DISPLAY: display, XDG_CONFIG_HOME: config, XDG_RUNTIME_DIR: config, QT_QPA_PLATFORM: 'xcb',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtoolsPort}`,
  };
  if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  let app;
  let browser;
  try {
    await waitFor(() => existsSync(join(fbdir, 'Xvfb_screen0')), 10000, 'Xvfb');
    app = spawn(join(BUILD, 'tq-invoice'), [], { env, stdio: 'ignore' });
    const pixel = () => readFramebuffer(join(fbdir, 'Xvfb_screen0'), 1920, 1080);
    // The window is 1251 x 864, centred: its middle shows the page once it has painted (the queue
    // card is white, the workspace background light grey), never the black root window.
    await waitFor(() => {
      const at = pixel();
      const [r, g, b] = at(960, 540);
      return r > 200 && g > 200 && b > 200;
    }, 60000, 'the window to paint');
    // Left of the window the root window stays black; inside it the page is light.
    await waitFor(() => {
      const at = pixel();
      return at(100, 540).every((c) => c === 0) && at(400, 300).every((c) => c > 200);
    }, 10000, 'the window beside the black root window');

    // What paints is the workspace: its buttons and empty list, not a blank or an error page.
    browser = await waitFor(async () => puppeteer.connect({ browserURL: `http://127.0.0.1:${devtoolsPort}`, defaultViewport: null }),
      30000, 'the remote debugging endpoint');
    const page = await waitFor(async () => (await browser.pages()).find((p) => p.url() === 'app://local/index.html'), 30000, 'the workspace page');
    const shown = await waitFor(() => page.evaluate(() => {
      const text = (id) => document.getElementById(id)?.textContent.trim();
      const button = document.getElementById('download-button');
      // The document may still be being parsed: the buttons come before the page count.
      return document.readyState !== 'loading' && button && button.getBoundingClientRect().width > 0
        && [text('download-button'), text('print-button'), text('page-count')];
    }), 30000, 'the workspace buttons');
    assert.deepEqual(shown, ['下载PDF', '一键打印', '共 0 页']);
    // The page asked is the one in this window (the debugging port was only found free, not held):
    // a mark it draws shows on this display.
    await page.evaluate(() => {
      const mark = document.createElement('div');
      mark.style.cssText = 'position:fixed;left:0;top:0;width:40px;height:40px;background:rgb(255,0,255);z-index:2147483647';
      document.body.append(mark);
    });
    await waitFor(() => {
      const at = pixel();
      for (let y = 0; y < 1080; y += 8) {
        for (let x = 0; x < 1920; x += 8) {
          const [r, g, b] = at(x, y);
          if (r === 255 && g === 0 && b === 255) return true;
        }
      }
      return false;
    }, 10000, 'the mark drawn by the page on this display');
  } finally {
    if (browser) browser.disconnect();
    if (app && app.exitCode === null && app.signalCode === null) {
      const gone = new Promise((r) => app.once('exit', r));
      app.kill('SIGTERM');
      await Promise.race([gone, sleep(15000)]);
    }
    server.kill('SIGTERM');
    rmSync(fbdir, { recursive: true, force: true });
    rmSync(config, { recursive: true, force: true });
  }
});
