// Reading output on paper: PDF pages rendered with poppler, where the ink of each invoice lies
// against where the sheet geometry puts the page, and where the divider lies.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Image, createCanvas } from '@napi-rs/canvas';
import { OUT_DIR } from '../../fixtures/generate.mjs';

export const DPI = 100;

// One page of a PDF as RGB pixels (poppler draws annotations too, as a viewer shows them), its
// visible area (the crop box) as a viewer shows it; `mm` is pixels per millimetre.
export function rasterPdfPage(file, pageNo, dpi = DPI) {
  const ppm = execFileSync('pdftoppm', ['-cropbox', '-f', String(pageNo), '-l', String(pageNo), '-r', String(dpi), file], { maxBuffer: 1 << 28 });
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.subarray(0, 40).toString('latin1'));
  const width = Number(header[1]);
  const height = Number(header[2]);
  const pixels = ppm.subarray(header[0].length);
  return { width, height, mm: dpi / 25.4, at: (x, y) => { const i = (y * width + x) * 3; return [pixels[i], pixels[i + 1], pixels[i + 2]]; } };
}

// An image file as RGB pixels over white, as the page shows a transparent image.
export async function rasterImage(file) {
  const image = new Image();
  await new Promise((resolve, reject) => {
    image.onload = resolve;
    image.onerror = reject;
    image.src = readFileSync(file);
  });
  const canvas = createCanvas(image.width, image.height);
  const context = canvas.getContext('2d');
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, image.width, image.height);
  context.drawImage(image, 0, 0);
  const { data } = context.getImageData(0, 0, image.width, image.height);
  return { width: image.width, height: image.height, at: (x, y) => { const i = (y * image.width + x) * 4; return [data[i], data[i + 1], data[i + 2]]; } };
}

// Print ink: anything clearly darker than paper; the divider's light grey is not ink.
const isInk = ([r, g, b]) => Math.min(r, g, b) < 180;
export const isSealRed = ([r, g, b]) => r > 170 && g < 110 && b < 110;

// The box around every ink pixel within a rectangle of the raster (whole pixels), or null.
export function inkBox(raster, { x = 0, y = 0, w = raster.width, h = raster.height } = {}, test = isInk) {
  const x0 = Math.max(0, Math.floor(x));
  const y0 = Math.max(0, Math.floor(y));
  const x1 = Math.min(raster.width, Math.ceil(x + w));
  const y1 = Math.min(raster.height, Math.ceil(y + h));
  let box = null;
  for (let py = y0; py < y1; py += 1) {
    for (let px = x0; px < x1; px += 1) {
      if (!test(raster.at(px, py))) continue;
      if (!box) box = { left: px, top: py, right: px + 1, bottom: py + 1 };
      else {
        box.left = Math.min(box.left, px);
        box.top = Math.min(box.top, py);
        box.right = Math.max(box.right, px + 1);
        box.bottom = Math.max(box.bottom, py + 1);
      }
    }
  }
  return box;
}

// Where a page's ink lies, as fractions of the page ({u0, v0, u1, v1}: across, down).
export function inkFractions(raster) {
  const box = inkBox(raster);
  return { u0: box.left / raster.width, v0: box.top / raster.height, u1: box.right / raster.width, v1: box.bottom / raster.height };
}

// A point of the page (fractions across and down) on the sheet, for a page placed in `box`
// (sheet units), turned `turn` quarters clockwise (0–3).
export function pagePointOnSheet(slot, u, v) {
  switch (slot.turn) {
    case 1: return { x: slot.x + (1 - v) * slot.w, y: slot.y + u * slot.h };
    case 2: return { x: slot.x + (1 - u) * slot.w, y: slot.y + (1 - v) * slot.h };
    case 3: return { x: slot.x + v * slot.w, y: slot.y + (1 - u) * slot.h };
    default: return { x: slot.x + u * slot.w, y: slot.y + v * slot.h };
  }
}

// Where the page's ink must lie on the raster of its sheet.
export function expectedInk(slot, fractions, scale) {
  const a = pagePointOnSheet(slot, fractions.u0, fractions.v0);
  const b = pagePointOnSheet(slot, fractions.u1, fractions.v1);
  return {
    left: Math.min(a.x, b.x) * scale, top: Math.min(a.y, b.y) * scale,
    right: Math.max(a.x, b.x) * scale, bottom: Math.max(a.y, b.y) * scale,
  };
}

// Largest distance in millimetres between two boxes' edges, given in pixels of `mm` to the millimetre.
export function offByMm(a, b, mm) {
  return Math.max(Math.abs(a.left - b.left), Math.abs(a.top - b.top), Math.abs(a.right - b.right), Math.abs(a.bottom - b.bottom)) / mm;
}

// Centre of a divider line near `at` (raster pixels) along one axis: the rows (or columns) within
// ± 1.5 mm that are darkened all along towards the divider's grey, weighted by how much; null
// when no such line is there (specks of an image's noise do not make a line).
export function dividerCentre(raster, { horizontal, at, from, to }) {
  let weight = 0;
  let sum = 0;
  const reach = Math.ceil(1.5 * raster.mm);
  const length = Math.floor(to) - Math.ceil(from);
  for (let d = -reach; d <= reach; d += 1) {
    const line = Math.round(at) + d;
    let shade = 0;
    for (let along = Math.ceil(from); along < Math.floor(to); along += 1) {
      const [, g] = horizontal ? raster.at(along, line) : raster.at(line, along);
      shade += 255 - g;
    }
    if (shade / length < 6) continue;
    weight += shade;
    sum += shade * (line + 0.5);
  }
  return weight > 0 ? sum / weight : null;
}

// The dashes of a divider: along its centre row (or column) from `from` to `to`, the runs of
// pixels darkened towards the divider's grey, as [start, end) pairs in raster pixels.
export function dashRuns(raster, { horizontal, at, from, to }) {
  const runs = [];
  let start = null;
  const line = Math.floor(at);
  for (let along = Math.ceil(from); along < Math.floor(to); along += 1) {
    const [, g] = horizontal ? raster.at(along, line) : raster.at(line, along);
    const dark = 255 - g > 12;
    if (dark && start === null) start = along;
    if (!dark && start !== null) {
      runs.push([start, along]);
      start = null;
    }
  }
  if (start !== null) runs.push([start, Math.floor(to)]);
  return runs;
}

// Page sizes in points, one entry per page.
export function pdfPages(file) {
  const out = execFileSync('pdfinfo', ['-f', '1', '-l', '999', file], { encoding: 'utf8' });
  const pages = Number(/^Pages:\s+(\d+)/m.exec(out)[1]);
  const sizes = [...out.matchAll(/^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts/gm)].map((m) => [Math.round(m[1]), Math.round(m[2])]);
  assert.equal(sizes.length, pages);
  return sizes;
}
export const A4_PORTRAIT = [595, 842];
export const A4_LANDSCAPE = [842, 595];
export const A5_LANDSCAPE = [595, 420];

// Where the ink of a fixture page (named by its path in the fixtures' folder) lies on that page, as fractions (poppler for PDFs, as a viewer
// shows them with their seals).
const references = new Map();
async function referenceInk(fileName, pageNo, dpi) {
  const key = `${fileName}#${pageNo}@${dpi}`;
  if (!references.has(key)) {
    const raster = fileName.endsWith('.pdf') ? rasterPdfPage(join(OUT_DIR, fileName), pageNo, dpi) : await rasterImage(join(OUT_DIR, fileName));
    references.set(key, inkFractions(raster));
  }
  return references.get(key);
}

// Everything on the printed or merged pages that is not where the geometry puts it: each page's
// ink within 0.5 mm of where it lies on its own page, moved into its box; each divider within
// 0.5 mm of its line and of the sheet's middle. Vector pages are read at 100 dpi; a page a device
// printer gets is a 300 dpi picture, whose text edges, read again at 100 dpi, move by up to a
// pixel (a quarter millimetre) either way, so it is read at its own resolution. `allowedMm` may
// allow a page drawn from a picture more.
export async function misplaced(file, sheets, dpi = 100, allowedMm = () => 0.5) {
  const problems = [];
  for (const [n, sheet] of sheets.entries()) {
    const raster = rasterPdfPage(file, n + 1, dpi);
    const mm = raster.mm;
    const scale = raster.width / sheet.width;
    const pad = 1.5 * mm;
    for (const slot of sheet.slots) {
      const want = expectedInk(slot, await referenceInk(slot.fileName, slot.pageNo, dpi), scale);
      const got = inkBox(raster, { x: slot.x * scale - pad, y: slot.y * scale - pad, w: slot.w * scale + 2 * pad, h: slot.h * scale + 2 * pad });
      const off = got ? offByMm(got, want, mm) : Infinity;
      if (!(off <= allowedMm(slot.fileName))) problems.push(`sheet ${n + 1}, ${slot.fileName} page ${slot.pageNo}: ${off.toFixed(2)} mm off`);
    }
    for (const [x1, y1, x2, y2] of sheet.dividers) {
      const horizontal = y1 === y2;
      // along the line, clear of the crossing line in the middle of a "quad" sheet
      const from = (horizontal ? x1 : y1) * scale + 2 * mm;
      const to = ((horizontal ? x2 : y2) * scale) / (sheet.dividers.length > 1 ? 2 : 1) - 2 * mm;
      const at = (horizontal ? y1 : x1) * scale;
      const centre = dividerCentre(raster, { horizontal, at, from, to });
      const middle = (horizontal ? raster.height : raster.width) / 2;
      if (centre === null || Math.abs(centre - at) / mm > 0.5 || Math.abs(centre - middle) / mm > 0.5) {
        problems.push(`sheet ${n + 1}, divider ${horizontal ? 'across' : 'down'}: at ${centre === null ? 'nowhere' : (centre / mm).toFixed(2)} mm, wanted ${(at / mm).toFixed(2)} mm`);
      }
    }
  }
  return problems;
}

