// The worker pool with stand-in workers that answer as page-worker.js does: one job per worker at a
// time, answers matched to their jobs, work nobody wants any more never started, failures to
// start or jobs handed back turned into fallbacks for the page, idle workers ended, a job stuck past
// its bound failed and its worker replaced.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { WorkerFallback, createWorkerPool } from '../../frontend/src/import/worker-pool.js';

// `answer` gives a job's reply, or nothing for a job the worker never finishes.

class FakeWorker extends EventTarget {
  static made = [];

  constructor({ loads = true, answer, delay = 5 } = {}) {
    super();
    this.jobs = [];
    // what it was told each time it was asked to load its decoder ahead of files
    this.prepared = [];
    // numbers of the jobs taken and not yet answered, and the most there ever were at once
    this.inFlight = new Set();
    this.mostInFlight = 0;
    this.terminated = false;
    this.answer = answer;
    this.delay = delay;
    FakeWorker.made.push(this);
    queueMicrotask(() => {
      if (loads) this.reply({ tqReady: true });
      else this.dispatchEvent(Object.assign(new Event('error'), { message: 'script failed to load' }));
    });
  }

  reply(data) {
    if (this.terminated) return;
    if (data.tqJob !== undefined) this.inFlight.delete(data.tqJob);
    this.dispatchEvent(Object.assign(new Event('message'), { data }));
  }

  postMessage(message) {
    if (message.tqPrepare === true) {
      this.prepared.push(message);
      return;
    }
    this.jobs.push(message);
    this.inFlight.add(message.tqJob);
    this.mostInFlight = Math.max(this.mostInFlight, this.inFlight.size);
    // the renderer's own parser also talks on the port
    this.reply({ sourceName: 'worker', targetName: 'main', action: 'ready' });
    const answer = this.answer?.(message);
    if (answer) setTimeout(() => this.reply({ tqJob: message.tqJob, ...answer }), this.delay);
  }

  terminate() {
    this.terminated = true;
  }
}

afterEach(() => {
  FakeWorker.made = [];
  vi.useRealTimers();
});

const double = (message) => ({ ok: true, result: message.payload * 2 });

describe('the worker pool', () => {
  it('runs one job per worker at a time and answers each job with its own result', async () => {
    const pool = createWorkerPool(() => new FakeWorker({ answer: double }), 2);
    const results = await Promise.all([1, 2, 3, 4, 5].map((n) => pool.run('double', n)));
    expect(results).toEqual([2, 4, 6, 8, 10]);
    expect(FakeWorker.made).toHaveLength(2);
    expect(FakeWorker.made.map((w) => w.jobs.length).reduce((a, b) => a + b)).toBe(5);
    // no worker was handed a job while it still had one
    expect(FakeWorker.made.map((w) => w.mostInFlight)).toEqual([1, 1]);
  });

  it('tells a job error from a job handed back to the page', async () => {
    const pool = createWorkerPool(() => new FakeWorker({
      answer: (m) => (m.payload === 'bad'
        ? { ok: false, message: 'Invalid PDF structure.', name: 'InvalidPDFException' }
        : { ok: false, fallback: true, message: 'transfer function' }),
    }), 1);
    await expect(pool.run('readPdf', 'bad')).rejects.toThrow('Invalid PDF structure.');
    await expect(pool.run('readPdf', 'bad')).rejects.not.toBeInstanceOf(WorkerFallback);
    // the renderer's name for the failure comes along: it tells which message the user reads
    await expect(pool.run('readPdf', 'bad')).rejects.toMatchObject({ name: 'InvalidPDFException' });
    await expect(pool.run('readPdf', 'other')).rejects.toBeInstanceOf(WorkerFallback);
  });

  it('does not start work that is no longer wanted', async () => {
    const pool = createWorkerPool(() => new FakeWorker({ answer: double }), 1);
    let wanted = true;
    const first = pool.run('double', 1);
    const second = pool.run('double', 2, { wanted: () => wanted });
    wanted = false;
    expect(await first).toBe(2);
    await expect(second).rejects.toBeInstanceOf(WorkerFallback);
    expect(FakeWorker.made[0].jobs.map((j) => j.payload)).toEqual([1]);
  });

  it('hands every job back when the workers cannot start, and keeps doing so', async () => {
    const pool = createWorkerPool(() => new FakeWorker({ loads: false }), 2);
    await expect(pool.run('double', 1)).rejects.toBeInstanceOf(WorkerFallback);
    expect(pool.available).toBe(false);
    await expect(pool.run('double', 2)).rejects.toBeInstanceOf(WorkerFallback);
  });

  it('a worker started by a job is told what the page has ready by then (the compiled decoder), before its job', async () => {
    let compiled = null;
    const pool = createWorkerPool(() => new FakeWorker({ answer: double }), 1, { prepare: () => (compiled ? { qrWasm: compiled } : {}) });
    compiled = { module: 'zxing' };
    expect(await pool.run('double', 3)).toBe(6);
    expect(FakeWorker.made[0].prepared).toEqual([{ tqPrepare: true, qrWasm: compiled }]);
  });

  it('ends workers that have been idle for a while and starts new ones for new work', async () => {
    const pool = createWorkerPool(() => new FakeWorker({ answer: double }), 2, { idleEndMs: 50 });
    expect(await pool.run('double', 1)).toBe(2);
    const first = FakeWorker.made[0];
    expect(first.terminated).toBe(false);
    await vi.waitFor(() => expect(first.terminated).toBe(true), { timeout: 10000 });
    expect(await pool.run('double', 3)).toBe(6);
    expect(FakeWorker.made).toHaveLength(2);
    expect(FakeWorker.made[1].terminated).toBe(false);
  });

  it('fails a job that does not answer within the bound, ends its worker for a new one, and goes on', async () => {
    vi.useFakeTimers();
    const stuckOn = 1;
    const answer = (m) => (m.payload === stuckOn ? null : double(m));
    // Each answered job takes 400 ms: when the first job's bound ends, jobs are still waiting.
    const pool = createWorkerPool(() => new FakeWorker({ answer, delay: 400 }), 2, { jobBoundMs: 1000 });
    const settled = Promise.allSettled([1, 2, 3, 4, 5, 6, 7].map((n) => pool.run('double', n)));
    await vi.advanceTimersByTimeAsync(999);
    const [stuck, other] = FakeWorker.made;
    expect(stuck.jobs.map((j) => j.payload)).toEqual([stuckOn]);
    // up to the bound the worker keeps its job and takes no other
    expect([stuck.terminated, stuck.inFlight.size, FakeWorker.made.length]).toEqual([false, 1, 2]);

    await vi.advanceTimersByTimeAsync(2000);
    const outcomes = (await settled).map((o) => (o.status === 'fulfilled' ? o.value : o.reason));
    expect(outcomes.map((o) => (o instanceof Error ? o.message : o))).toEqual(['文件处理超时', 4, 6, 8, 10, 12, 14]);
    // a failure of the file, not one for the page thread to try again
    expect(outcomes[0]).not.toBeInstanceOf(WorkerFallback);

    expect(stuck.terminated).toBe(true);
    expect(stuck.jobs).toHaveLength(1);
    expect(FakeWorker.made).toHaveLength(3);
    const replacement = FakeWorker.made[2];
    expect(replacement.jobs.length).toBeGreaterThan(0);
    expect([other, replacement].map((w) => [w.terminated, w.inFlight.size])).toEqual([[false, 0], [false, 0]]);
    expect(other.jobs.length + replacement.jobs.length).toBe(6);
    expect(pool.available).toBe(true);

    // A stuck job with nothing behind it: its worker ends, and the next job starts a new one.
    const alone = createWorkerPool(() => new FakeWorker({ answer }), 1, { jobBoundMs: 1000 });
    const lone = alone.run('double', stuckOn);
    lone.catch(() => {});
    await vi.advanceTimersByTimeAsync(1000);
    await expect(lone).rejects.toThrow('文件处理超时');
    expect(FakeWorker.made.slice(3).map((w) => w.terminated)).toEqual([true]);
    const next = alone.run('double', 8);
    await vi.advanceTimersByTimeAsync(10);
    expect(await next).toBe(16);
    expect(FakeWorker.made.slice(3).map((w) => w.terminated)).toEqual([true, false]);
  });
});
