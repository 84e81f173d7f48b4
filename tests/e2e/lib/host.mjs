// Starts the end-to-end host (the real shell and App, scripted dialogs/printer/screens) and connects
// puppeteer-core to its web view.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomUUID } from 'node:crypto';
import net from 'node:net';
import puppeteer from 'puppeteer-core';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const BUILD = process.env.TQ_BUILD_DIR || join(ROOT, 'build');
export const HOST_BIN = join(BUILD, 'tq-e2e-host');
export const PAGE_URL = 'app://local/index.html';

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

export function tempDir(prefix = 'tq-e2e-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(check, timeoutMs, what, pollMs = 100) {
  const end = Date.now() + timeoutMs;
  let lastError;
  while (Date.now() < end) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      lastError = e;
    }
    await sleep(pollMs);
  }
  throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
}

/**
 * Starts tq-e2e-host with a scenario. Options:
 *   scenario: extra scenario keys (serviceUrl, screens, openDialog, saveDialog, printToPdf, windowSize)
 *   configDir: reuse a configuration folder (to check what a previous run saved)
 *   waitForApp: wait until the page's start-up finished (default true)
 *   hostBin: run this copy of the e2e host instead of the build's (the self-update test)
 *   env: extra environment variables (CUPS_SERVER of the test's print service)
 * Returns { page, browser, proc, configDir, recordFile, records(), stderr(), close(), kill() }.
 */
export async function startHost(options = {}) {
  // The web engine takes its debugging port as a number and cannot report one of the system's
  // choice, so a port found free may be taken by the time the host binds it. The host names itself
  // through its page; a start that reached another process's page, or none, is made again on
  // another port.
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await startHostOnce(options);
    } catch (error) {
      if (!(error instanceof PortTaken) || attempt === 3) throw error;
    }
  }
}

class PortTaken extends Error {}

async function startHostOnce(options) {
  const configDir = options.configDir || tempDir('tq-e2e-config-');
  const work = tempDir('tq-e2e-run-');
  const devtoolsPort = await freePort();
  const instance = randomUUID();
  const recordFile = join(work, 'records.jsonl');
  const scenario = {
    serviceUrl: 'http://127.0.0.1:9',
    configDir,
    devtoolsPort,
    instance,
    recordFile,
    screens: [{ width: 1920, height: 1080, primary: true }],
    ...(options.scenario || {}),
  };
  const scenarioFile = join(work, 'scenario.json');
  writeFileSync(scenarioFile, JSON.stringify(scenario, null, 2));

  const env = { ...process.env, ...(options.env || {}), QT_QPA_PLATFORM: 'offscreen' };
  if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  env.QTWEBENGINE_CHROMIUM_FLAGS = [env.QTWEBENGINE_CHROMIUM_FLAGS, '--disable-gpu'].filter(Boolean).join(' ');
  if (options.echoConsole) env.TQ_ECHO_CONSOLE = '1';

  const hostBin = options.hostBin || HOST_BIN;
  if (!existsSync(hostBin)) throw new Error(`${hostBin} is missing: run scripts/build first`);
  const proc = spawn(hostBin, ['--scenario', scenarioFile], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  let stdout = '';
  proc.stderr.on('data', (d) => { stderr += d.toString(); });
  proc.stdout.on('data', (d) => { stdout += d.toString(); });
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
  let hasExited = false;
  exited.then(() => { hasExited = true; });

  const browserURL = `http://127.0.0.1:${devtoolsPort}`;
  const giveUp = async (error) => {
    proc.kill('SIGKILL');
    await exited;
    rmSync(work, { recursive: true, force: true });
    if (!options.configDir) rmSync(configDir, { recursive: true, force: true });
    throw error;
  };
  let browser;
  let page;
  try {
    const endpoint = await waitFor(async () => {
      if (/inspector server|bind\(\) failed: Address already in use/i.test(stderr)) return 'taken';
      if (hasExited) throw new Error(`host exited early:\n${stderr}`);
      const r = await fetch(`${browserURL}/json/version`);
      return r.ok;
    }, 30000, 'the host\'s remote debugging endpoint');
    if (endpoint === 'taken') throw new PortTaken(`port ${devtoolsPort} is taken`);
    browser = await puppeteer.connect({ browserURL, defaultViewport: null });
    page = await waitFor(async () => {
      const pages = await browser.pages();
      return pages.find((p) => p.url().startsWith('app://local/'));
    }, 30000, 'the workspace page');
    const named = await waitFor(() => page.evaluate(() => (window.TestHost ? window.TestHost.Instance() : null)), 30000, 'the host to name itself');
    if (named !== instance) {
      browser.disconnect();
      throw new PortTaken(`port ${devtoolsPort} reached another host`);
    }
  } catch (e) {
    await giveUp(e);
  }

  if (options.waitForApp !== false) {
    await waitFor(() => page.evaluate(() => document.readyState === 'complete' && !!window.App && !!window.hostRuntime), 30000, 'the page to load');
  }

  const handle = {
    page,
    browser,
    proc,
    configDir,
    work,
    recordFile,
    stderr: () => stderr,
    stdout: () => stdout,
    records() {
      if (!existsSync(recordFile)) return [];
      return readFileSync(recordFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    /** Ends the app through its normal shutdown (window geometry saved) and waits for the process. */
    async close() {
      try { browser.disconnect(); } catch { /* already gone */ }
      if (!hasExited) proc.kill('SIGTERM');
      const result = await Promise.race([exited, sleep(15000).then(() => null)]);
      if (!result) {
        proc.kill('SIGKILL');
        await exited;
      }
      return result;
    },
    async kill() {
      try { browser.disconnect(); } catch { /* already gone */ }
      if (!hasExited) proc.kill('SIGKILL');
      await exited;
    },
    cleanup() {
      rmSync(work, { recursive: true, force: true });
      if (!options.configDir) rmSync(configDir, { recursive: true, force: true });
    },
  };
  return handle;
}

export { sleep, waitFor };
