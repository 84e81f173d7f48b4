// The Debian package as a user gets it: built by scripts/package, installed with apt-get, the
// installed program asked its version, started offscreen with an invoice named on its command line
// (its row checked through the engine's remote debugging), started again with a second invoice (the
// first window lists both, the second start has ended), and the package removed without a trace in
// /usr. Installing needs root: skipped otherwise, except where every tool is required (CI, as root).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';
import { BUILD, ROOT, freePort, tempDir, waitFor } from './lib/host.mjs';
import { generateFixtures, OUT_DIR } from '../fixtures/generate.mjs';

const PROGRAM = '/usr/bin/tq-invoice';
const has = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;
const root = process.getuid && process.getuid() === 0;
const missing = ['apt-get', 'dpkg', 'cpack', 'dpkg-shlibdeps', 'rsvg-convert'].filter((tool) => !has(tool));
const installedAlready = spawnSync('dpkg-query', ['-W', '-f=${Status}', 'tq-invoice']).stdout?.toString().includes('installed');
const cannotRun = (!root && 'installing a package needs root')
  || (installedAlready && 'tq-invoice is installed on this machine; the test would remove it')
  || (missing.length > 0 && `missing: ${missing.join(', ')}`);
// Where every tool is installed by the scripts (CI), what keeps the test from running is a fault,
// not a reason to skip.
const skip = process.env.TQ_REQUIRE_ALL_TOOLS === '1' ? false : cannotRun;

const run = (command, args, options = {}) => {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
};

// The processes running the installed program, by their executable.
function programProcesses() {
  return readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((pid) => {
    try { return readlinkSync(`/proc/${pid}/exe`) === PROGRAM; } catch { return false; }
  }).map(Number);
}

test('the Debian package installs, opens invoices in one window, and removes cleanly', { skip, timeout: 600000 }, async () => {
  assert.equal(cannotRun, false, 'TQ_REQUIRE_ALL_TOOLS=1');
  const manifest = await generateFixtures();
  const expected = (file) => manifest.fixtures.find((f) => f.file === file).expect.invoiceNumber;
  const version = /^TQ_APP_VERSION:STRING=(.*)$/m.exec(readFileSync(join(BUILD, 'CMakeCache.txt'), 'utf8'))[1];

  // A release names the keys its updates are signed with; this test's package trusts the reference
  // service's test key, as the test build does.
  const updateKeys = readFileSync(join(ROOT, 'devservice/test-keys/update-test-key.pub'), 'utf8').trim();
  const deb = run(join(ROOT, 'scripts/package'), [], { cwd: ROOT, env: { ...process.env, TQ_UPDATE_PUBLIC_KEYS: updateKeys } })
    .trim().split('\n').at(-1);
  const debPath = join(ROOT, deb);
  assert.match(debPath, new RegExp(`tq-invoice_${version.replace(/\./g, '\\.')}_\\w+\\.deb$`));
  run('apt-get', ['install', '-y', '-q', debPath], { env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
  const files = run('dpkg', ['-L', 'tq-invoice']).split('\n').filter((f) => f.startsWith('/usr/') && existsSync(f));

  const home = tempDir('tq-package-home-');
  let first;
  let browser;
  try {
    assert.equal(run(PROGRAM, ['--version']), `Tessavo发票打印助手 ${version}\n`);
    // Only the program and what a desktop reads: no test hosts, benchmarks or reference service.
    assert.deepEqual(files.filter((f) => f.startsWith('/usr/bin/')), [PROGRAM]);

    // The user's folder: the invoices, the configuration, and the socket folder (private, as
    // $XDG_RUNTIME_DIR is).
    const work = join(home, '发票 3月');
    mkdirSync(work);
    for (const file of ['invoice-normal.pdf', 'invoice.jpg']) copyFileSync(join(OUT_DIR, file), join(work, file));
    const runtime = join(home, 'run');
    mkdirSync(runtime);
    chmodSync(runtime, 0o700);
    const port = await freePort();
    const env = {
      ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_RUNTIME_DIR: runtime,
      QT_QPA_PLATFORM: 'offscreen', QTWEBENGINE_DISABLE_SANDBOX: '1', QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    };
    let stderr = '';
    first = spawn(PROGRAM, ['invoice-normal.pdf'], { cwd: work, env, stdio: ['ignore', 'ignore', 'pipe'] });
    first.stderr.on('data', (d) => { stderr += d.toString(); });
    const firstExit = new Promise((r) => first.on('exit', (code, signal) => r({ code, signal })));

    browser = await waitFor(async () => puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }),
      60000, 'the remote debugging endpoint');
    const page = await waitFor(async () => (await browser.pages()).find((p) => p.url() === 'app://local/index.html'), 30000, 'the workspace page');
    const rows = () => page.evaluate(() => {
      const workspace = window.tqWorkspace;
      if (!workspace || document.querySelectorAll('#queue .queue-item').length !== workspace.state.files.length) return null;
      return workspace.state.files.filter((f) => f.recognitionStatus === 'ready').map((f) => [f.name, f.invoiceNumber]).sort();
    });
    const listed = (want) => async () => JSON.stringify(await rows()) === JSON.stringify(want);
    const one = [['invoice-normal.pdf', expected('invoice-normal.pdf')]];
    await waitFor(listed(one), 60000, `the row of the invoice on the command line (${stderr})`);

    // A second start hands its invoice to the first window and ends; it never opens the engine.
    const second = run(PROGRAM, [join('..', '发票 3月', 'invoice.jpg')], { cwd: work, env, timeout: 30000 });
    assert.equal(second, '');
    await waitFor(listed([...one, ['invoice.jpg', expected('invoice.jpg')]].sort()), 60000, 'both rows in the first window');
    assert.deepEqual(programProcesses(), [first.pid]);

    browser.disconnect();
    browser = null;
    first.kill('SIGTERM');
    await firstExit;
    first = null;
  } finally {
    if (browser) browser.disconnect();
    if (first) first.kill('SIGKILL');
    spawnSync('apt-get', ['purge', '-y', '-q', 'tq-invoice'], { env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
    rmSync(home, { recursive: true, force: true });
  }

  // Nothing of the package is left: neither its files nor anything else named for it.
  assert.ok(files.length > 10, files.join('\n'));
  assert.deepEqual(files.filter((f) => existsSync(f) && !readdirSafe(f)), []);
  const left = run('find', ['/usr', '-name', '*tq-invoice*', '-o', '-name', 'com.tessavo.invoice*']).trim();
  assert.equal(left, '');
});

// A folder the package shared with others (/usr/share/applications) stays; its files must not.
function readdirSafe(path) {
  try { readdirSync(path); return true; } catch { return false; }
}
