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

// A large file (a binary string, one character per byte, as jsPDF outputs a document) goes to the
// host in numbered base64 parts, a few calls in flight at once, then is saved by the host like
// SaveGeneratedFile does. One call carrying the whole file would hold the page and the window for
// seconds while the channel copies and parses it.
export const PART_BYTES = 768 * 1024; // a multiple of 3: parts encode without padding between them
const PARTS_IN_FLIGHT = 4;

function newFileId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export async function saveInParts(apis, binary, name, kind) {
  const id = newFileId();
  const count = Math.ceil(binary.length / PART_BYTES);
  let next = 0;
  let failure = null;
  async function sender() {
    while (next < count && !failure) {
      const index = next;
      next += 1;
      let part;
      try {
        part = btoa(binary.slice(index * PART_BYTES, (index + 1) * PART_BYTES));
      } catch {
        throw new Error('文件内容编码失败');
      }
      await apis.AppendGeneratedFilePart(id, String(index), part);
    }
  }
  const senders = Array.from({ length: Math.min(PARTS_IN_FLIGHT, count) }, () => sender().catch((error) => {
    failure = failure || { error };
  }));
  await Promise.all(senders);
  if (failure) {
    await Promise.resolve(apis.DiscardGeneratedFileParts(id)).catch(() => {});
    throw failure.error;
  }
  await apis.SaveGeneratedFileParts(id, name, kind);
}
