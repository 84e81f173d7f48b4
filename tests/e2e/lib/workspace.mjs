// Driving the real app's workspace from the output tests: the reference service to sign in at, the
// sign-in, a drop waited for until its sheets stand, a print waited for until it ends, the notices
// shown meanwhile, and the sheets as planned.
import { after, before } from 'node:test';
import { generateFixtures } from '../../fixtures/generate.mjs';
import { spawnDevService } from './account-service.mjs';
import { tempDir, waitFor } from './host.mjs';

// The reference service; every login session is confirmed at its first poll, as a phone would.
export async function startService() {
  const { proc, url } = await spawnDevService(['--data-dir', tempDir('tq-e2e-svc-'), '--auto-confirm-after', '1']);
  return { url, stop: () => proc.kill('SIGTERM') };
}

// Registers a describe's before and after: the fixtures made, the reference service started and the
// host `start(service)` starts and returns; the host and the service stopped afterwards, then
// `tearDown` (what else `start` began).
export function useApp(start, tearDown = () => {}) {
  let service;
  let host;
  before(async () => {
    await generateFixtures();
    service = await startService();
    host = await start(service);
  });
  after(async () => {
    await host?.kill();
    host?.cleanup();
    service?.stop();
    tearDown();
  });
}

// Signed in at the reference service, which confirms a session at its first poll.
export const signIn = (page) => page.evaluate(async () => {
  const session = await window.App.CreateWechatLoginSession();
  await window.App.PollWechatLoginSession(session.sessionId);
});

// Notices are collected from here on.
export async function watchNotices(page) {
  await page.evaluate(() => {
    window.__notices = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) if (node.classList?.contains('global-notice')) window.__notices.push(node.textContent);
      }
    }).observe(document.getElementById('global-notice-host'), { childList: true });
  });
}
// The notices shown since the last call.
export const notices = (page) => page.evaluate(() => window.__notices.splice(0));

export async function waitForSheets(page, count, orientation) {
  await waitFor(() => page.evaluate((n, o) => {
    const { state } = window.tqWorkspace;
    return !state.isUploading && !state.isRecognizing && state.previewPages.length === n
      && state.previewPages.every((s) => s.orientation === o);
  }, count, orientation), 120000, `${count} ${orientation} sheets`);
}

// The host's page started, signed in, its notices watched; then `paths` dropped and the import
// waited for until `sheets` portrait sheets stand.
export async function signedInWith(host, paths, sheets) {
  const { page } = host;
  await waitFor(() => page.evaluate(() => !!window.tqWorkspace), 20000, 'the workspace start-up');
  await signIn(page);
  await watchNotices(page);
  await page.evaluate((list) => window.tqWorkspace.services.files.handleDroppedPaths(list), paths);
  await waitForSheets(page, sheets, 'portrait');
}

// The sheets as the page laid them out, each slot naming its source file and page.
export const plannedSheets = (page) => page.evaluate(() => window.tqWorkspace.state.previewPages.map((sheet) => ({
  orientation: sheet.orientation,
  width: sheet.width,
  height: sheet.height,
  slots: sheet.slots.map((slot) => ({ fileName: slot.page.fileName, pageNo: slot.page.pageNo, x: slot.x, y: slot.y, w: slot.w, h: slot.h, turn: slot.turn })),
  dividers: sheet.dividers,
})));

export const idle = (page) => waitFor(() => page.evaluate(() => {
  const { state } = window.tqWorkspace;
  return !state.isPrinting && !state.isDownloading && !state.isExporting;
}), 240000, 'the output operation to end');

// The answers the host's scripted dialogs give from now on (saveDialog, printToPdf, printSettings):
// each test sets up its own, whatever ran before it.
export const answer = (host, answers) => host.page.evaluate((json) => window.TestHost.Answer(json), JSON.stringify(answers));
// The print and save dialogs the host was asked for so far.
export const prints = (host) => host.records().filter((r) => r.kind === 'print').length;
export const saves = (host) => host.records().filter((r) => r.kind === 'save').length;

// "一键打印" pressed, waited for until the host was asked for its `count`th print and the print ended.
export async function printOnce(host, count) {
  await host.page.click('#print-button');
  await waitFor(() => host.records().filter((r) => r.kind === 'print').length === count, 120000, 'the print request');
  await idle(host.page);
}
