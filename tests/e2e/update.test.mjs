// Self-update in the real app against the reference service: the prompt for forced and optional
// offers, progress shown from host events, a failed verification, a package signed by a key the build
// does not trust, and a whole update on Linux in which a copy of the e2e host is replaced by the offered
// build (signed by the service's test key, which the test build trusts) and started again by the hand-off.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { copyFileSync, chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { HOST_BIN, startHost, tempDir, waitFor, sleep } from './lib/host.mjs';
import { spawnDevService } from './lib/account-service.mjs';

const ARCH = process.arch === 'arm64' ? 'arm64' : 'amd64';

// The reference service with its own data folder; releases go into <data>/updates.
async function startService() {
  const dataDir = tempDir('tq-e2e-upd-svc-');
  const { proc, url } = await spawnDevService(['--data-dir', dataDir]);
  return {
    url,
    publish(release, content) {
      const dir = join(dataDir, 'updates');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, release.file), content);
      writeFileSync(join(dir, `${release.version}.json`), JSON.stringify({
        platform: 'linux', arch: ARCH, channel: 'stable', publishedAt: '2026-07-01T08:00:00+08:00', ...release,
      }));
    },
    stop() {
      proc.kill('SIGTERM');
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// The reference service, and a temporary folder of the describe's own as the app's TMPDIR (where
// the update's folder and its log are looked for); both gone after the describe.
function useServiceAndTmp(prefix) {
  const env = {};
  let previousTmp;
  before(async () => {
    env.service = await startService();
    env.tmp = tempDir(prefix);
    previousTmp = process.env.TMPDIR;
    process.env.TMPDIR = env.tmp;
  });
  after(() => {
    if (previousTmp === undefined) delete process.env.TMPDIR;
    else process.env.TMPDIR = previousTmp;
    env.service.stop();
    rmSync(env.tmp, { recursive: true, force: true });
  });
  return env;
}

function dialogState(page) {
  return page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).classList.contains('hidden');
    return {
      open: shown('update-modal'),
      title: document.getElementById('update-title').textContent,
      version: document.getElementById('update-version').textContent,
      message: document.getElementById('update-message').textContent,
      changelog: document.getElementById('update-changelog').textContent,
      laterShown: shown('update-later-btn'),
      progressShown: shown('update-progress-wrap'),
      progressText: document.getElementById('update-progress-text').textContent,
      barWidth: document.getElementById('update-progress-bar-inner').style.width,
    };
  });
}

async function waitForDialog(page) {
  await waitFor(async () => (await dialogState(page)).open, 20000, 'the update dialog');
}

// Escape, a click on the backdrop and the close operation itself.
async function tryToDismiss(page) {
  await page.keyboard.press('Escape');
  await page.mouse.click(4, 4);
  await page.evaluate(() => window.tqWorkspace.services.updater.closeModal());
}

describe('update prompt', () => {
  let service;
  before(async () => { service = await startService(); });
  after(() => service.stop());

  test('a forced offer cannot be put off; progress is shown limited to 0..100', async () => {
    service.publish({ version: '99.0.0', force: true, file: 'forced.bin', notes: '1. 修复打印\n2. 新增导出', message: '' }, 'new build');
    const host = await startHost({ scenario: { serviceUrl: service.url } });
    try {
      const { page } = host;
      await waitForDialog(page);
      let s = await dialogState(page);
      assert.equal(s.title, '发现新版本（必须更新）');
      assert.equal(s.version, '99.0.0');
      assert.equal(s.message, '发现新版本 99.0.0');  // the service's own text for an empty message
      assert.equal(s.changelog, '1. 修复打印\n2. 新增导出');
      assert.equal(s.laterShown, false);
      assert.equal(s.progressShown, false);

      await tryToDismiss(page);
      assert.equal((await dialogState(page)).open, true);

      const show = (data) => page.evaluate((d) => {
        window.tqWorkspace.services.updater.applyProgress(d);
        return [document.getElementById('update-progress-text').textContent, document.getElementById('update-progress-bar-inner').style.width];
      }, data);
      assert.deepEqual(await show({ phase: 'download', percentage: 150, message: '正在下载新版本' }), ['100% · 正在下载新版本', '100%']);
      assert.deepEqual(await show({ phase: 'download', percentage: -5, message: '正在下载新版本' }), ['0% · 正在下载新版本', '0%']);
      assert.deepEqual(await show({ percentage: 42.5 }), ['43% · 正在更新', '43%']);
      s = await dialogState(page);
      assert.equal(s.open, true);
      assert.equal(s.progressShown, true);
    } finally {
      await host.kill();
      host.cleanup();
    }
  });

  test('an optional offer can be put off; a failed verification shows the last percentage with the host\'s message', async () => {
    service.publish({ version: '99.0.1', force: false, file: 'broken.bin', sha256: '0'.repeat(64), message: '建议更新' }, 'a build whose digest does not match');
    const host = await startHost({ scenario: { serviceUrl: service.url } });
    try {
      const { page } = host;
      await waitForDialog(page);
      let s = await dialogState(page);
      assert.equal(s.title, '发现新版本');
      assert.equal(s.version, '99.0.1');
      assert.equal(s.message, '建议更新');
      assert.equal(s.changelog, '暂无更新说明');
      assert.equal(s.laterShown, true);
      // Escape and the backdrop leave even an optional offer open; only "稍后再说" closes it.
      await page.keyboard.press('Escape');
      await page.mouse.click(4, 4);
      assert.equal((await dialogState(page)).open, true);

      await page.evaluate(() => {
        window.__updateEvents = [];
        for (const name of ['app:update:progress', 'app:update:completed', 'app:update:failed']) {
          window.hostRuntime.EventsOn(name, (data) => window.__updateEvents.push({ name, ...data }));
        }
      });
      await page.click('#update-now-btn');
      await waitFor(async () => (await dialogState(page)).progressText.includes('校验失败'), 20000, 'the failure');
      s = await dialogState(page);
      assert.equal(s.progressText, '80% · 更新包校验失败，请重新检查更新');
      assert.equal(s.barWidth, '80%');
      const events = await page.evaluate(() => window.__updateEvents);
      assert.deepEqual(events.filter((e) => e.name === 'app:update:failed'), [{ name: 'app:update:failed', message: '更新包校验失败，请重新检查更新' }]);
      assert.deepEqual(events.at(-2), { name: 'app:update:progress', phase: 'download', percentage: 80, message: '下载完成，正在校验更新包' });
      assert.equal(await page.evaluate(() => window.tqWorkspace.state.updater.updating), false);

      await page.click('#update-later-btn');
      assert.equal((await dialogState(page)).open, false);
      assert.equal(host.proc.exitCode, null);  // the application keeps running
    } finally {
      await host.kill();
      host.cleanup();
    }
  });
});

describe('signed packages', () => {
  const env = useServiceAndTmp('tq-e2e-upd-sig-');

  test('a package signed by another key is refused and deleted, and nothing is started', async () => {
    // Signed as a release is, over the version and the digest, but with a key of this test's own.
    const content = 'a build from somewhere else';
    const digest = createHash('sha256').update(content).digest('hex');
    const { privateKey } = generateKeyPairSync('ed25519');
    const signature = sign(null, Buffer.from(`tq-invoice-update\nversion=99.2.0\nsha256=${digest}\n`), privateKey).toString('base64');
    env.service.publish({ version: '99.2.0', force: false, file: 'foreign.bin', signature }, content);
    const host = await startHost({ scenario: { serviceUrl: env.service.url } });
    try {
      const { page } = host;
      await waitForDialog(page);
      await page.click('#update-now-btn');
      await waitFor(async () => (await dialogState(page)).progressText.includes('签名'), 20000, 'the refusal');
      assert.equal((await dialogState(page)).progressText, '80% · 更新包签名无效，已取消更新');
      assert.deepEqual(readdirSync(env.tmp).filter((n) => n.startsWith('tq-auth-update-')), []);
      assert.equal(host.proc.exitCode, null);  // nothing was handed off: the application keeps running
    } finally {
      await host.kill();
      host.cleanup();
    }
  });
});

describe('self-update on Linux', () => {
  const env = useServiceAndTmp('tq-e2e-upd-tmp-');

  test('the offered build replaces a copy of the app after it quits and is started in its folder', async () => {
    const installDir = join(env.tmp, "安装 目录's");
    mkdirSync(installDir);
    const installed = join(installDir, 'tq-e2e-host');
    copyFileSync(HOST_BIN, installed);
    chmodSync(installed, 0o755);
    // The "new build" notes where and with which arguments it was started.
    const newBuild = '#!/bin/sh\nprintf \'%s\\n%s\\n\' "$PWD" "$#" > "$PWD/restarted.txt"\n';
    env.service.publish({ version: '99.1.0', force: false, file: 'tq-e2e-host-99.1.0', notes: '新版本' }, newBuild);

    const host = await startHost({ hostBin: installed, scenario: { serviceUrl: env.service.url } });
    const exited = new Promise((resolve) => {
      if (host.proc.exitCode !== null) resolve(host.proc.exitCode);
      else host.proc.once('exit', (code) => resolve(code));
    });
    try {
      const { page } = host;
      await waitForDialog(page);
      await page.evaluate(() => {
        window.__updateEvents = [];
        for (const name of ['app:update:progress', 'app:update:completed', 'app:update:failed']) {
          window.hostRuntime.EventsOn(name, (data) => window.__updateEvents.push({ name, ...data }));
        }
      });
      await page.click('#update-now-btn');
      // Follow the page until the application goes away.
      let seen = [];
      const texts = [];
      for (let i = 0; i < 400 && host.proc.exitCode === null; i += 1) {
        try {
          const [events, text] = await page.evaluate(() => [window.__updateEvents, document.getElementById('update-progress-text').textContent]);
          seen = events;
          texts.push(text);
        } catch { break; }
        await sleep(50);
      }
      assert.equal(await Promise.race([exited, sleep(20000).then(() => 'still running')]), 0);

      assert.ok(seen.some((e) => e.name === 'app:update:completed' && e.message === '安装程序已启动，应用将在 3 秒后自动重启'), JSON.stringify(seen));
      assert.ok(!seen.some((e) => e.name === 'app:update:failed'));
      const percentages = seen.filter((e) => e.name === 'app:update:progress').map((e) => e.percentage);
      for (const p of [5, 80, 88, 98]) assert.ok(percentages.includes(p), `progress at ${p}: ${percentages}`);
      assert.ok(texts.some((t) => /^98% · 安装程序已启动，应用将在 [321] 秒后自动重启$/.test(t)), texts.join('\n'));

      // The hand-off: after the process ended, the copy was replaced, started in its folder without
      // arguments, the download removed, and one success line logged.
      const restarted = join(installDir, 'restarted.txt');
      // A generous bound: on a loaded machine the hand-off script's wait for the old process can be slow.
      await waitFor(() => existsSync(restarted), 60000, 'the restarted build');
      assert.equal(readFileSync(restarted, 'utf8'), `${installDir}\n0\n`);
      assert.equal(readFileSync(installed, 'utf8'), newBuild);
      const folders = readdirSync(env.tmp).filter((n) => /^tq-auth-update-\d+$/.test(n));
      assert.equal(folders.length, 1);
      const log = join(env.tmp, folders[0], 'update.log');
      await waitFor(() => existsSync(log), 30000, 'update.log');
      assert.match(readFileSync(log, 'utf8'), /^更新成功: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\n$/);
      assert.deepEqual(readdirSync(join(env.tmp, folders[0])), ['update.log']);
    } finally {
      await host.kill();
      host.cleanup();
    }
  });
});
