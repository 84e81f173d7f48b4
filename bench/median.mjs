#!/usr/bin/env node
// Runs bench/run.mjs three times (or --runs N) with the arguments given and prints, for every
// figure that is a number, the median and the range. Figures only, nothing asserted.
//
//   node bench/median.mjs [--runs N] [bench/run.mjs's arguments...]
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const args = process.argv.slice(2);
const at = args.indexOf('--runs');
const runs = at >= 0 ? Number(args.splice(at, 2)[1]) : 3;
const script = fileURLToPath(new URL('./run.mjs', import.meta.url));

const results = [];
for (let i = 0; i < runs; i += 1) {
  const out = execFileSync(process.execPath, [script, ...args.filter((a) => a !== '--json'), '--json'], {
    stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 64 << 20,
  }).toString();
  results.push(JSON.parse(out));
  console.error(`run ${i + 1} of ${runs} done`);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const summary = {};
for (const key of Object.keys(results[0])) {
  const values = results.map((r) => r[key]);
  if (!values.every((v) => typeof v === 'number')) continue;
  summary[key] = { median: median(values), min: Math.min(...values), max: Math.max(...values) };
}
console.log(JSON.stringify({ runs, args, summary }, null, 2));
