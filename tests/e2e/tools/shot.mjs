// Takes a screenshot of the workspace page in the real web view (the end-to-end host).
//   node tests/e2e/tools/shot.mjs OUT.png [WIDTH HEIGHT] [--eval "js run in the page before the shot"]
// Needs a built tree (scripts/build). The window is sized to WIDTH x HEIGHT (default 1440 x 994).
import { startHost, sleep } from '../lib/host.mjs';

const args = process.argv.slice(2);
const out = args[0] || 'shot.png';
const evalIndex = args.indexOf('--eval');
const script = evalIndex >= 0 ? args[evalIndex + 1] : null;
const nums = args.slice(1).filter((a, i) => /^\d+$/.test(a) && (evalIndex < 0 || i + 1 < evalIndex));
const width = Number(nums[0] || 1440);
const height = Number(nums[1] || 994);

const host = await startHost({ scenario: { windowSize: [width, height] } });
try {
  await sleep(1500);
  if (script) await host.page.evaluate(script);
  await sleep(500);
  await host.page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await host.kill();
  host.cleanup();
}
