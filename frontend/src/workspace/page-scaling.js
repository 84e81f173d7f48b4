// Scales the whole workspace to fit the window, relative to the 1440 x 994 design size.
import { DESIGN_HEIGHT, DESIGN_WIDTH } from './constants.js';

const DIALOG_SELECTOR = '.popup-container, .wish-dialog, .agreement-dialog, .update-dialog';
const RESIZE_DEBOUNCE_MS = 16;

export function computePageScale(width, height) {
  return Math.min(1, width / DESIGN_WIDTH, height / DESIGN_HEIGHT);
}

// The frame's transform is the published current scale; pop-ups outside the frame read it back.
export function getPageScale(doc = document) {
  const frame = doc.querySelector('.app-frame');
  const match = frame ? /scale\(\s*([0-9.eE+-]+)/.exec(frame.style.transform || '') : null;
  const scale = match ? Number(match[1]) : NaN;
  return Number.isFinite(scale) && scale > 0 ? scale : 1;
}

export function applyPageScale(win = window) {
  const doc = win.document;
  const width = win.innerWidth;
  const height = win.innerHeight;
  const scale = computePageScale(width, height);
  const frame = doc.querySelector('.app-frame');
  if (frame) {
    frame.style.transformOrigin = '0 0';
    frame.style.width = `${width / scale}px`;
    frame.style.height = `${height / scale}px`;
    frame.style.transform = `scale(${scale})`;
  }
  for (const dialog of doc.querySelectorAll(DIALOG_SELECTOR)) {
    dialog.style.transformOrigin = 'center center';
    dialog.style.transform = `scale(${scale})`;
  }
  return scale;
}

export function setupPageScaling(win = window) {
  applyPageScale(win);
  let timer = null;
  win.addEventListener('resize', () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      applyPageScale(win);
    }, RESIZE_DEBOUNCE_MS);
  });
}
