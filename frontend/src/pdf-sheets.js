// Sheet images for the merged PDF, made ready by the page workers (pdf-image.js) and handed to
// jsPDF as finished image streams, so that it neither decodes nor compresses them again.
import { WorkerFallback, getPageWorkers } from './worker-pool.js';
import { pdfImageRecord } from './pdf-image.js';

const PNG_SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];

// Starts on every sheet at once (the workers take them in order). Each promise gives a prepared
// image, or null when that sheet has to go through the page's usual re-encoding; it fails with
// "加载预览图片失败" when the sheet image cannot be read.
export function prepareSheetImages(sources) {
  const pool = getPageWorkers();
  return sources.map((src) => {
    if (!pool) return Promise.resolve(null);
    const job = pool.run('pdfImage', { url: String(src) }).catch((error) => {
      if (error instanceof WorkerFallback) return null;
      throw error;
    });
    job.catch(() => {}); // awaited in turn, or never once an earlier sheet has failed
    return job;
  });
}

// Lets `doc` take prepared images: the returned function adds one like addImage with "PNG" and
// "FAST". Each needs an alias of its own (jsPDF would otherwise take two for one image).
export function acceptPreparedImages(doc) {
  const prepared = new WeakMap();
  const processPNG = doc.processPNG;
  doc.processPNG = function processPreparedPng(data, index, alias, ...rest) {
    const image = prepared.get(data);
    return image ? pdfImageRecord(image, index, alias) : processPNG.call(this, data, index, alias, ...rest);
  };
  return function addPreparedImage(image, x, y, width, height, alias) {
    // a stand-in that reads as PNG; the image itself is looked up by it
    const key = new Uint8Array(PNG_SIGNATURE);
    prepared.set(key, image);
    doc.addImage(key, 'PNG', x, y, width, height, alias, 'FAST');
  };
}

// Base64 of a binary string (one character per byte, as jsPDF outputs a document), in slices with
// a pause between them so that the page stays responsive; the same text the whole would give.
const BASE64_SLICE = 3 * 1024 * 1024; // a multiple of 3: slices encode without padding between them

export async function binaryStringToBase64(text) {
  const parts = [];
  try {
    for (let at = 0; at < text.length; at += BASE64_SLICE) {
      if (at > 0) await new Promise((resolve) => setTimeout(resolve, 0));
      parts.push(btoa(text.slice(at, at + BASE64_SLICE)));
    }
  } catch {
    throw new Error('文件内容编码失败');
  }
  return parts.join('');
}
