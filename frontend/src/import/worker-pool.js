// A small pool of page workers (page-worker.js) for the heavy image work: reading files and their
// QR codes and drawing page images off the page thread, on every core.
//
// Jobs wait in one queue and each worker takes one job at a time. A job the workers cannot do
// exactly as the page would (see page-worker.js) answers `fallback`; so does every job once the
// workers have failed to start, and the callers then do that piece of work on the page thread.
// A job that has not answered within JOB_BOUND_MS fails outright (handed to the page thread, the
// same file could hang the page itself), and its worker is ended and replaced so that the jobs
// behind it go on.

const MAX_WORKERS = 4;
// Workers idle this long are ended: their memory (the renderer, caches, work buffers) goes back
// at once, where a garbage collector in an idle worker might keep it for minutes.
const IDLE_END_MS = 3000;
// A page worker's job answers within this or fails: an invoice file renders in a second or two,
// so a job still running after a minute is stuck in the renderer.
export const JOB_BOUND_MS = 60_000;
export const JOB_TIMEOUT_MESSAGE = '文件处理超时';

export class WorkerFallback extends Error {
  constructor(message = 'worker fallback') {
    super(message);
    this.name = 'WorkerFallback';
  }
}

// `prepare` gives what a new worker is told along with loading its decoder (the decoder's module
// where the page has it compiled already).
export function createWorkerPool(createWorker, size, { idleEndMs = IDLE_END_MS, jobBoundMs = JOB_BOUND_MS, prepare = () => ({}) } = {}) {
  const idle = [];
  const all = [];
  const queue = [];
  let broken = false;
  let nextId = 1;
  let idleTimer = 0;

  function endIdleWorkers() {
    idleTimer = 0;
    if (queue.length > 0 || idle.length !== all.length) return;
    for (const slot of all) slot.worker.terminate();
    all.length = 0;
    idle.length = 0;
  }

  function watchIdle() {
    clearTimeout(idleTimer);
    idleTimer = 0;
    if (!broken && all.length > 0 && queue.length === 0 && idle.length === all.length) {
      idleTimer = setTimeout(endIdleWorkers, idleEndMs);
    }
  }

  function failAll(reason) {
    broken = true;
    for (const slot of all) {
      clearTimeout(slot.bound);
      slot.ended = true;
      if (slot.job) slot.job.reject(new WorkerFallback(reason));
      slot.job = null;
      try {
        slot.worker.terminate();
      } catch {
        // already gone
      }
    }
    all.length = 0;
    idle.length = 0;
    while (queue.length > 0) queue.shift().reject(new WorkerFallback(reason));
  }

  function startWorker() {
    let worker;
    try {
      worker = createWorker();
    } catch (error) {
      failAll(String(error && error.message ? error.message : error));
      return;
    }
    const slot = { worker, job: null, started: false, ended: false, bound: 0 };
    worker.addEventListener('message', (event) => {
      if (slot.ended) return;
      const reply = event.data;
      if (reply && reply.tqReady === true) {
        slot.started = true;
        return;
      }
      // The renderer's own parser, loaded into the worker, also talks on this port; its
      // messages carry no job number.
      if (!reply || typeof reply !== 'object' || reply.tqJob === undefined) return;
      const job = slot.job;
      if (!job || job.id !== reply.tqJob) return;
      slot.job = null;
      clearTimeout(slot.bound);
      if (reply.ok) job.resolve(reply.result);
      else if (reply.fallback) job.reject(new WorkerFallback(reply.message));
      else job.reject(Object.assign(new Error(reply.message), { name: reply.name || 'Error' }));
      release(slot);
    });
    worker.addEventListener('error', (event) => {
      event.preventDefault?.();
      if (slot.ended) return;
      const reason = event && event.message ? event.message : 'worker failed';
      // A worker that never started (its script failed to load) means none will.
      if (!slot.started) {
        failAll(reason);
        return;
      }
      const job = slot.job;
      slot.job = null;
      clearTimeout(slot.bound);
      if (job) {
        job.reject(new WorkerFallback(reason));
        release(slot);
      }
    });
    all.push(slot);
    idle.push(slot);
    // It loads its decoder before its first file.
    try {
      worker.postMessage({ ...prepare(), tqPrepare: true });
    } catch {
      // it loads its decoder with its first file instead
    }
  }

  // The job ran past its bound: it fails, and its worker, still busy with it, is ended. A new
  // worker takes its place when jobs are waiting; otherwise the next job starts one.
  function abandon(slot) {
    const job = slot.job;
    slot.job = null;
    slot.ended = true;
    all.splice(all.indexOf(slot), 1);
    try {
      slot.worker.terminate();
    } catch {
      // already gone
    }
    if (job) job.reject(new Error(JOB_TIMEOUT_MESSAGE));
    if (broken) return;
    if (queue.length > 0) startWorker();
    pump();
  }

  function release(slot) {
    if (broken) return;
    idle.push(slot);
    pump();
  }

  function pump() {
    while (idle.length > 0 && queue.length > 0) {
      const job = queue.shift();
      if (job.wanted && !job.wanted()) {
        job.reject(new WorkerFallback('not wanted'));
        continue;
      }
      const slot = idle.shift();
      slot.job = job;
      try {
        slot.worker.postMessage({ tqJob: job.id, type: job.type, payload: job.payload }, job.transfer || []);
        slot.bound = setTimeout(() => abandon(slot), jobBoundMs);
      } catch (error) {
        slot.job = null;
        idle.push(slot);
        job.reject(new WorkerFallback(String(error && error.message ? error.message : error)));
      }
    }
    watchIdle();
  }

  // Runs a job; `wanted` is asked just before the job goes to a worker, so that work nobody
  // waits for any more is never started.
  function run(type, payload, { transfer, wanted } = {}) {
    if (broken) return Promise.reject(new WorkerFallback('workers unavailable'));
    clearTimeout(idleTimer);
    idleTimer = 0;
    if (all.length < size && idle.length === 0) startWorker();
    return new Promise((resolve, reject) => {
      queue.push({ id: nextId++, type, payload, transfer, wanted, resolve, reject });
      pump();
    });
  }

  return {
    run,
    get size() {
      return size;
    },
    get available() {
      return !broken;
    },
  };
}

let sharedPool;
let workerPreparation = () => ({});

// What the shared pool's new workers are told when they start (see `prepare` above).
export function setWorkerPreparation(prepare) {
  workerPreparation = prepare;
}

function workersSupported() {
  return typeof Worker === 'function'
    && typeof OffscreenCanvas === 'function'
    && typeof OffscreenCanvas.prototype.convertToBlob === 'function'
    && typeof createImageBitmap === 'function';
}

// The page's shared pool, or null where workers cannot do this work (then everything runs on the
// page thread, as under Node in the page tests).
export function getPageWorkers() {
  if (sharedPool !== undefined) return sharedPool;
  if (!workersSupported()) {
    sharedPool = null;
    return sharedPool;
  }
  // One worker a core: a worker's work is drawing and decoding on its own thread, and each one
  // costs about half a second of loading the renderer and the decoder.
  const cores = Number(globalThis.navigator?.hardwareConcurrency) || 2;
  const size = Math.max(1, Math.min(MAX_WORKERS, cores));
  sharedPool = createWorkerPool(
    () => new Worker(new URL('./page-worker.js', import.meta.url), { type: 'module', name: 'tq-page-worker' }),
    size,
    { prepare: () => workerPreparation() },
  );
  return sharedPool;
}
