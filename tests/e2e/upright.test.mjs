// Pages that come sideways or upside down, in the real app: a photo turned a quarter clockwise, a
// scan upside down and a PDF whose page is drawn a quarter anticlockwise are recognised, and the
// merged PDF and the print show them upright: on paper each invoice's QR code is read again where an
// upright invoice has it (top-left), its own top edge running across, and a PDF's text lies across
// the page where the invoice prints it. 旋转 in a row turns its invoice a quarter further; the
// preview and the paper follow, the list stays as it was.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import jsQR from 'jsqr';
import { startHost, tempDir, waitFor } from './lib/host.mjs';
import { answer, idle, plannedSheets, printOnce, prints, signedInWith, useApp } from './lib/workspace.mjs';
import { rasterPdfPage } from './lib/paper.mjs';
import { OUT_DIR, generateFixtures } from '../fixtures/generate.mjs';

const FILES = ['invoice-normal.pdf', 'upright/sideways.jpg', 'upright/upside-down.png', 'upright/drawn-sideways.pdf'];
const baseName = (file) => file.split('/').pop();
// Read at 200 dpi: an invoice's code is then about 180 pixels wide on paper.
const DPI = 200;

// Where each slot's QR code lies on paper: read from the slot's own pixels, as fractions of its box
// (the code's centre), and which way its top edge runs ('across', 'down', 'back', 'up').
function codesOnPaper(file, sheets) {
  const found = {};
  for (const [n, sheet] of sheets.entries()) {
    const raster = rasterPdfPage(file, n + 1, DPI);
    const scale = raster.width / sheet.width;
    for (const slot of sheet.slots) {
      const [x0, y0] = [Math.floor(slot.x * scale), Math.floor(slot.y * scale)];
      const [w, h] = [Math.ceil(slot.w * scale), Math.ceil(slot.h * scale)];
      const rgba = new Uint8ClampedArray(w * h * 4);
      for (let y = 0; y < h; y += 1) {
        for (let x = 0; x < w; x += 1) {
          const [r, g, b] = raster.at(Math.min(raster.width - 1, x0 + x), Math.min(raster.height - 1, y0 + y));
          rgba.set([r, g, b, 255], (y * w + x) * 4);
        }
      }
      const code = jsQR(rgba, w, h);
      if (!code) {
        found[slot.fileName] = null;
        continue;
      }
      const { topLeftCorner: a, topRightCorner: b, bottomRightCorner: c } = code.location;
      const dx = b.x - a.x;
      const dy = b.y - a.y;
      const runs = Math.abs(dx) > Math.abs(dy) ? (dx > 0 ? 'across' : 'back') : (dy > 0 ? 'down' : 'up');
      found[slot.fileName] = {
        text: code.data, runs, u: Math.round((((a.x + c.x) / 2) / w) * 100) / 100, v: Math.round((((a.y + c.y) / 2) / h) * 100) / 100,
      };
    }
  }
  return found;
}

// Each word of a PDF with its box in points from the top-left (pdftotext -bbox).
function pdfWords(file) {
  const html = execFileSync('pdftotext', ['-bbox', file, '-'], { encoding: 'utf8' });
  const words = [];
  let page = 0;
  for (const line of html.split('\n')) {
    if (line.includes('<page ')) page += 1;
    const m = /<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/.exec(line);
    if (m) words.push({ page, xMin: +m[1], yMin: +m[2], xMax: +m[3], yMax: +m[4], text: m[5] });
  }
  return words;
}

describe('pages set upright', () => {
  let manifest;
  let host;
  let work;
  const saved = (name) => join(work, name);

  useApp(async (service) => {
    manifest = await generateFixtures();
    work = tempDir('tq-e2e-upright-');
    host = await startHost({
      scenario: { serviceUrl: service.url, printToPdf: saved('printed.pdf') },
    });
    await signedInWith(host, FILES.map((file) => join(OUT_DIR, file)), 2);
    return host;
  });

  test('each turned invoice is recognised and knows the turns that set it upright; its slot lies across the sheet', async () => {
    const records = await host.page.evaluate(() => window.tqWorkspace.state.files.map((f) => ({
      name: f.name, qrRawText: f.qrRawText, quarterTurns: f.quarterTurns, pageTurns: f.pages.map((p) => p.turns),
    })));
    for (const file of FILES) {
      const entry = manifest.fixtures.find((item) => item.file === file);
      const record = records.find((r) => r.name === baseName(file));
      const turns = entry.uprightTurns ?? 0;
      assert.deepEqual(record, { name: baseName(file), qrRawText: entry.expect.qrRawText, quarterTurns: turns, pageTurns: [turns] });
    }
    const slots = (await plannedSheets(host.page)).flatMap((sheet) => sheet.slots);
    assert.deepEqual(slots.map((slot) => [slot.fileName, slot.turn, slot.w > slot.h]), [
      ['invoice-normal.pdf', 0, true], ['sideways.jpg', 3, true], ['upside-down.png', 2, true], ['drawn-sideways.pdf', 1, true],
    ]);
  });

  test('the merged PDF shows every invoice upright: its code top-left, running across; the PDF\'s text across where it prints', async () => {
    const { page } = host;
    await answer(host, { saveDialog: [saved('upright.pdf')] });
    await page.click('#download-button');
    await waitFor(() => existsSync(saved('upright.pdf')), 60000, 'the merged PDF');
    await idle(page);
    const sheets = await plannedSheets(page);
    const codes = codesOnPaper(saved('upright.pdf'), sheets);
    for (const file of FILES) {
      const code = codes[baseName(file)];
      const entry = manifest.fixtures.find((item) => item.file === file);
      assert.ok(code, `${file}: no code read on paper`);
      assert.equal(code.text, entry.expect.qrRawText, file);
      assert.equal(code.runs, 'across', file);
      assert.ok(code.u < 0.2 && code.v < 0.3, `${file}: the code's centre at ${code.u}, ${code.v} of its box`);
    }
    // The invoice number is printed top-right, at 425–575 × 33–42 pt of the 595 × 397 page.
    const number = pdfWords(saved('upright.pdf')).find((word) => word.text.includes('24442000000090000003'));
    assert.ok(number, 'the drawn-sideways invoice\'s number is text');
    const slot = sheets[number.page - 1].slots.find((s) => s.fileName === 'drawn-sideways.pdf');
    const pt = 595.28 / sheets[number.page - 1].width;
    const [u, v] = [(number.xMin / pt - slot.x) / slot.w, (number.yMin / pt - slot.y) / slot.h];
    assert.ok(number.xMax - number.xMin > 5 * (number.yMax - number.yMin), `the number runs across: ${JSON.stringify(number)}`);
    assert.ok(u > 0.7 && u < 0.8 && v > 0.05 && v < 0.15, `the number begins at ${u.toFixed(3)}, ${v.toFixed(3)} of its box`);
  });

  test('旋转 turns an invoice a quarter clockwise: the preview, the merged PDF and the print follow; the list stays', async () => {
    const { page } = host;
    const listed = () => page.evaluate(() => ({
      rows: Array.from(document.querySelectorAll('#queue .queue-item')).map((row) => row.textContent),
      totals: ['file-count', 'duplicate-count', 'recognized-amount'].map((id) => document.getElementById(id).textContent),
    }));
    const before = await listed();
    const id = await page.evaluate(() => window.tqWorkspace.state.files.find((f) => f.name === 'upside-down.png').localFileId);
    const button = `[data-file-id="${id}"] .turn-btn`;
    assert.equal(await page.$eval(button, (b) => b.title), '旋转');
    await page.click(button);
    try {
      await waitFor(async () => (await plannedSheets(page))[1].slots[0].turn === 3, 10000, 'the sheets rebuilt');
      assert.deepEqual(await listed(), before);
      const sheets = await plannedSheets(page);
      const turned = sheets[1].slots[0];
      assert.equal(turned.fileName, 'upside-down.png');
      assert.ok(turned.h > turned.w, 'the turned invoice stands in its slot');
      // the preview turns the page's image the same way
      const transform = await page.evaluate(() => {
        const image = document.querySelectorAll('.a4-paper')[1].querySelector('img.sheet-page');
        return image.style.transform;
      });
      assert.equal(transform, 'rotate(270deg)');

      await answer(host, { saveDialog: [saved('turned.pdf')] });
      await page.click('#download-button');
      await waitFor(() => existsSync(saved('turned.pdf')), 60000, 'the merged PDF');
      await idle(page);
      await printOnce(host, prints(host) + 1);
      for (const file of ['turned.pdf', 'printed.pdf']) {
        const codes = codesOnPaper(saved(file), sheets);
        // upright turned a quarter clockwise: the top-left corner goes to the top-right, the top edge runs down
        assert.deepEqual({ ...codes['upside-down.png'], u: undefined, v: undefined }, {
          text: manifest.fixtures.find((item) => item.file === 'upright/upside-down.png').expect.qrRawText, runs: 'down', u: undefined, v: undefined,
        }, file);
        const { u, v } = codes['upside-down.png'];
        assert.ok(u > 0.7 && v < 0.2, `${file}: the code's centre at ${u}, ${v} of its box`);
        for (const other of ['invoice-normal.pdf', 'sideways.jpg', 'drawn-sideways.pdf']) assert.equal(codes[other]?.runs, 'across', `${file}: ${other}`);
      }
    } finally {
      // three more quarter turns: upright again, for the tests after this one
      for (let n = 0; n < 3; n += 1) await page.click(button);
      await waitFor(async () => (await plannedSheets(page))[1].slots[0].turn === 2, 10000, 'the invoice upright again');
    }
  });
});
