// Sheet images for the merged PDF, made ready by the page workers (pdf-image.js) and handed to
// jsPDF as finished image streams, so that it neither decodes nor compresses them again.
import { WorkerFallback, getPageWorkers } from './worker-pool.js';
import { acceptPreparedImages, binaryString } from './pdf-image.js';

export { acceptPreparedImages };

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

// A large file (bytes, or a binary string of one character per byte as jsPDF outputs a document)
// goes to the host in numbered base64 parts, a few calls in flight at once, then is saved by the host like
// SaveGeneratedFile does. One call carrying the whole file would hold the page and the window for
// seconds while the channel copies and parses it.
export const PART_BYTES = 768 * 1024; // a multiple of 3: parts encode without padding between them
const PARTS_IN_FLIGHT = 4;

function newFileId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export async function saveInParts(apis, content, name, kind) {
  const id = newFileId();
  const count = Math.ceil(content.length / PART_BYTES);
  let next = 0;
  let failure = null;
  async function sender() {
    while (next < count && !failure) {
      // one part per task: encoding and handing over a part takes a few tens of milliseconds
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (next >= count || failure) break;
      const index = next;
      next += 1;
      let part;
      try {
        const from = index * PART_BYTES;
        const to = from + PART_BYTES;
        part = btoa(typeof content === 'string' ? content.slice(from, to) : binaryString(content.subarray(from, to)));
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
