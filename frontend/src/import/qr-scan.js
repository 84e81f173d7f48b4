// Reading an invoice's QR code from a page image: the looks taken, in order, and the two decoders
// tried on each. Shared by the page thread and the page workers; the canvas is handed in (a
// document canvas on the page, an OffscreenCanvas in a worker, a Skia canvas under Node).
import { parseInvoiceQrText, scanRegionRect } from './qr-payload.js';

export const NOT_FOUND = '未识别到发票二维码';

// zxing-cpp reads blurred, small, noisy and skewed codes that jsQR misses; jsQR still reads a few
// that zxing-cpp does not, so it stays as the second opinion.
export const ZXING_OPTIONS = Object.freeze({
  formats: ['QRCode'],
  tryHarder: true,
  tryRotate: true,
  tryInvert: false,
  tryDownscale: true,
  // A page may carry other codes (a shop's, a payment link): every one found is weighed.
  maxNumberOfSymbols: 4,
});

// A page whose longest edge is under this is smaller than a rendered PDF page: its regions are
// enlarged for another look.
export const SMALL_PAGE_EDGE = 1600;
// The whole page is looked at no larger than this (the decoders scale down further themselves).
const WHOLE_PAGE_EDGE = 2400;
const WHOLE_PAGE = Object.freeze({ left: 0, top: 0, width: 1, height: 1 });

export function isInvoicePayload(text) {
  try {
    parseInvoiceQrText(text);
    return true;
  } catch {
    return false;
  }
}

// The quarter turns clockwise (0–3) that make a page upright, from two corners of its QR code in
// image coordinates (y down): the direction from the code's top-left to its top-right corner is
// the page's own rightward direction. A tilt of under 45° rounds to the nearest quarter. Pixels
// scaled or cut from the page alike give the same direction, so the corners of any look serve.
export function uprightTurns(topLeft, topRight) {
  const dx = Number(topRight?.x) - Number(topLeft?.x);
  const dy = Number(topRight?.y) - Number(topLeft?.y);
  if (!Number.isFinite(dx) || !Number.isFinite(dy) || (dx === 0 && dy === 0)) return 0;
  // How far the code lies turned clockwise, in quarters; turning it back the rest of the way round.
  const lying = Math.round(Math.atan2(dy, dx) / (Math.PI / 2));
  return (((4 - lying) % 4) + 4) % 4;
}

// The decoders as functions of RGBA pixels giving the codes read ({ text, turns }: none, one, or
// with zxing-cpp every code found), each with the turns that would set it upright.
export function createDecoders({ readBarcodes, jsQR }) {
  const decoders = [];
  if (readBarcodes) {
    decoders.push(async ({ data, width, height }) => {
      const results = await readBarcodes({ data, width, height }, ZXING_OPTIONS);
      return results.filter((result) => result.isValid && result.text)
        .map((result) => ({ text: result.text, turns: uprightTurns(result.position?.topLeft, result.position?.topRight) }));
    });
  }
  if (jsQR) {
    decoders.push(async ({ data, width, height }) => {
      const result = jsQR(data, width, height);
      if (!result || !result.data) return [];
      return [{ text: result.data, turns: uprightTurns(result.location?.topLeftCorner, result.location?.topRightCorner) }];
    });
  }
  return decoders;
}

// A decoder's finding as { text, turns }; a bare text (a decoder that cannot tell) lies upright.
function codeRead(found) {
  if (typeof found === 'string') return { text: found, turns: 0 };
  return { text: found && found.text ? String(found.text) : '', turns: Number.isInteger(found?.turns) ? found.turns : 0 };
}

// Cuts `region` (fractions of the source) out of a drawable source of width × height onto white,
// resampled by `scale` (smoothly when enlarging), and returns its RGBA pixels.
export function cutRegion(makeCanvas, source, width, height, region, scale = 1) {
  const { x, y, w, h } = scanRegionRect(width, height, region);
  // A drawn page's canvas (opaque, its own pixels wanted) is read where the region lies: reading
  // pixels back is most of what a look costs, and a copy onto another canvas would double it.
  if (scale === 1 && typeof source.getContext === 'function' && x + w <= source.width && y + h <= source.height) {
    const { data } = source.getContext('2d').getImageData(x, y, w, h);
    return { data, width: w, height: h };
  }
  const cw = Math.max(1, Math.round(w * scale));
  const ch = Math.max(1, Math.round(h * scale));
  const canvas = makeCanvas(cw, ch);
  const context = canvas.getContext('2d', { willReadFrequently: true });
  if (!context) throw new Error('无法创建识别画布');
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, cw, ch);
  if (scale > 1) {
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = 'high';
  }
  context.drawImage(source, x, y, w, h, 0, 0, cw, ch);
  const { data } = context.getImageData(0, 0, cw, ch);
  // Give the canvas memory back at once; a region can be tens of megabytes.
  canvas.width = 0;
  canvas.height = 0;
  return { data, width: cw, height: ch };
}

// The looks at one first page, each a function giving pixels (or null to skip), in order:
//   the first region at half size (`quick`: a rendered page's code is large enough for it),
//   the regions at full size,
//   `sharper` (a PDF's top-left area rendered again at a higher scale),
//   for a small image, the regions enlarged,
//   the whole page (a page turned or the code printed elsewhere).
export function invoiceLooks({ cut, width, height, regions, quick = false, sharper = null }) {
  const looks = [];
  if (quick && regions.length > 0) looks.push({ name: 'quick', pixels: () => cut(regions[0], 0.5) });
  for (const [index, region] of regions.entries()) looks.push({ name: `region ${index + 1}`, pixels: () => cut(region, 1) });
  if (sharper) looks.push({ name: 'sharper', pixels: sharper });
  const longest = Math.max(width, height);
  if (longest > 0 && longest < SMALL_PAGE_EDGE) {
    const factor = longest * 2 < SMALL_PAGE_EDGE ? 3 : 2;
    for (const [index, region] of regions.entries()) looks.push({ name: `region ${index + 1} ×${factor}`, pixels: () => cut(region, factor) });
  }
  const whole = longest > 0 && longest < SMALL_PAGE_EDGE ? Math.min(2, WHOLE_PAGE_EDGE / longest) : Math.min(1, WHOLE_PAGE_EDGE / longest);
  looks.push({ name: 'whole page', pixels: () => cut(WHOLE_PAGE, whole) });
  return looks;
}

// Takes the looks in order and every decoder on each; stops at the first text that parses as an
// invoice payload, given with the quarter turns that set its page upright. A code that decodes but
// is not an invoice's does not end the search; when nothing better turns up its text is given, so
// that recognition reports why it does not parse (and nothing is said of the page's turn).
export async function readFirstInvoiceQr(decoders, looks) {
  let other = '';
  for (const look of looks) {
    const pixels = await look.pixels();
    if (!pixels) continue;
    for (const decode of decoders) {
      let texts = [];
      try {
        texts = [].concat(await decode(pixels));
      } catch {
        texts = [];
      }
      for (const found of texts) {
        const { text, turns } = codeRead(found);
        if (!text) continue;
        if (isInvoicePayload(text)) return { text, look: look.name, turns };
        if (!other) other = text;
      }
    }
  }
  return other ? { text: other, look: 'none' } : { error: NOT_FOUND };
}
