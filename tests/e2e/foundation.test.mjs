// The foundation in the real app: the window's geometry, the bridge's calling convention and the page.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, statSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, tempDir, waitFor } from './lib/host.mjs';

describe('bridge calling convention', () => {
  let host;
  before(async () => { host = await startHost(); });
  after(async () => { await host.kill(); host.cleanup(); });

  test('fulfils with JSON data and rejects with the message text', async () => {
    const r = await host.page.evaluate(async () => {
      const out = {};
      out.echo = await window.TestHost.Echo('发票 "x"');
      out.list = await window.TestHost.EchoList(['a', 'b']);
      out.record = await window.TestHost.Record();
      out.nothing = await window.TestHost.Nothing();
      out.nothingIsUndefined = out.nothing === undefined;
      try { await window.TestHost.Fail('读取文件失败: 没有权限'); } catch (e) { out.failure = e; out.failureType = typeof e; }
      try { await window.TestHost.Throw(); } catch (e) { out.thrown = e; }
      // A result that looks like markup or script is only ever data.
      out.script = await window.TestHost.Script();
      out.injected = window.__injected === undefined ? null : window.__injected;
      return out;
    });
    assert.equal(r.echo, '发票 "x"');
    assert.deepEqual(r.list, ['a', 'b']);
    assert.deepEqual(r.record, { a: 1, b: ['x', 'y'] });
    assert.equal(r.nothingIsUndefined, true);
    assert.equal(r.failure, '读取文件失败: 没有权限');
    assert.equal(r.failureType, 'string');
    assert.equal(r.thrown, '宿主方法执行失败');
    assert.match(r.script, /<\/script>/);
    assert.equal(r.injected, null);
  });

  test('a wrong argument count or type is refused by the shell before the method runs', async () => {
    const r = await host.page.evaluate(async () => {
      const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
      return {
        tooFew: await settle(window.TestHost.Echo()),
        tooMany: await settle(window.TestHost.Nothing('x')),
        number: await settle(window.TestHost.Echo(5)),
        listOfNumbers: await settle(window.TestHost.EchoList(['a', 1])),
        textForList: await settle(window.TestHost.EchoList('a')),
        // Host methods of the app answer the same way.
        appWrongCount: await settle(window.App.LoadInvoiceFiles()),
      };
    });
    assert.deepEqual(r.tooFew, { ok: false, e: '调用参数个数错误: Echo 需要 1 个参数，实际收到 0 个' });
    assert.equal(r.tooMany.ok, false);
    assert.match(r.tooMany.e, /^调用参数个数错误: Nothing/);
    assert.deepEqual(r.number, { ok: false, e: '调用参数类型错误: Echo 的第 1 个参数应为文本' });
    assert.deepEqual(r.listOfNumbers, { ok: false, e: '调用参数类型错误: EchoList 的第 1 个参数应为文本列表' });
    assert.equal(r.textForList.ok, false);
    assert.equal(r.appWrongCount.ok, false);
    assert.match(r.appWrongCount.e, /^调用参数个数错误: LoadInvoiceFiles/);
  });

  test('a list too long for one message arrives whole and in order', async () => {
    // Nine texts of 1.6 MB make over 14 MB: the host sends the list in parts.
    const got = await host.page.evaluate(async () => {
      const sent = Array.from({ length: 9 }, (_, i) => `${i}:`.padEnd(1600000 + i, String.fromCharCode(65 + i)) + `|${i}`);
      const back = await window.TestHost.EchoList(sent);
      return { count: back.length, same: back.every((text, i) => text === sent[i]) };
    });
    assert.deepEqual(got, { count: 9, same: true });
  });

  test('the page reads the files the host handed it, by id, as they were imported, until their rows are gone', async () => {
    const dir = tempDir('tq-e2e-files-');
    const big = Buffer.alloc(1200000, 0);
    for (let j = 0; j < big.length; j += 997) big[j] = j & 0xff;
    writeFileSync(join(dir, '发票-大.pdf'), Buffer.concat([Buffer.from('%PDF-1.7\n'), big]));
    writeFileSync(join(dir, 'b.pdf'), '%PDF-b');
    writeFileSync(join(dir, 'c.png'), Buffer.concat([Buffer.from([0x89]), Buffer.from('PNG-c')]));
    try {
      const read = (ids) => host.page.evaluate(async (list) => Promise.all(list.map((id) => new Promise((resolve) => {
        const request = new XMLHttpRequest();
        request.open('GET', `/invoice-files/${id}`);
        request.responseType = 'arraybuffer';
        request.onload = () => {
          const bytes = new Uint8Array(request.response);
          const type = request.getResponseHeader('Content-Type');
          resolve({ type, text: type.startsWith('application/x-tq-failure') ? new TextDecoder().decode(bytes) : '', bytes: Array.from(bytes) });
        };
        request.onerror = () => resolve({ failed: true });
        request.send();
      }))), ids);
      const list = await host.page.evaluate((folder) => window.App.LoadInvoiceFiles([folder]), dir);
      assert.deepEqual(list.map((f) => [f.name, f.size, f.content]), [['b.pdf', 6, undefined], ['c.png', 6, undefined], ['发票-大.pdf', 1200009, undefined]]);
      const ids = list.map((f) => f.fileId);
      const first = await read(ids);
      assert.deepEqual(first.map((r) => r.type), ['application/pdf', 'image/png', 'application/pdf']);
      assert.deepEqual(Buffer.from(first[0].bytes).toString(), '%PDF-b');
      assert.ok(Buffer.from(first[2].bytes).equals(readFileSync(join(dir, '发票-大.pdf'))), 'the large file arrives whole');

      // changed or gone on disk: still the bytes imported; released, unknown, not an id at all: refused
      writeFileSync(join(dir, 'b.pdf'), '%PDF-B');
      rmSync(join(dir, 'c.png'));
      const kept = await read([ids[0], ids[1]]);
      assert.deepEqual(kept.map((r) => Buffer.from(r.bytes).toString('latin1')), ['%PDF-b', '\x89PNG-c']);
      await host.page.evaluate((id) => window.App.ReleaseInvoiceFiles([id]), ids[0]);
      const after = await read([ids[0], ids[1], 'f'.repeat(32), '..%2F..%2Fetc%2Fpasswd']);
      assert.deepEqual(after.slice(0, 3).map((r) => r.text), ['文件未导入或已失效', '', '文件未导入或已失效']);
      assert.deepEqual(after[3], { failed: true });

      // The page's own reader of an imported file gives the bytes imported, whatever became of the
      // file, until its row is removed.
      writeFileSync(join(dir, 'd.pdf'), '%PDF-d');
      // What the page's reader of the file gives: its text, or <the host's refusal>.
      const readRow = () => host.page.evaluate(async () => {
        try {
          return new TextDecoder().decode(await window.__rowD.file.arrayBuffer());
        } catch (error) {
          return `<${error.message}>`;
        }
      });
      await host.page.evaluate(async (path) => {
        const { state, services } = window.tqWorkspace;
        await services.files.handleDroppedPaths([path]);
        window.__rowD = state.files.find((f) => f.name === 'd.pdf');
      }, join(dir, 'd.pdf'));
      writeFileSync(join(dir, 'd.pdf'), '%PDF-D');
      assert.equal(await readRow(), '%PDF-d');
      // The row's removal lets the host go of the file: the reader is refused once the release arrived.
      await host.page.evaluate(() => document.querySelector(`[data-file-id="${window.__rowD.localFileId}"] .delete-btn`).click());
      let refused = '';
      await waitFor(async () => {
        refused = await readRow();
        return refused !== '%PDF-d';
      }, 10000, 'the host to let go of the removed row\'s file');
      assert.equal(refused, '<文件未导入或已失效>');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('calls overlap: a short call started after a long one finishes first, each settles once', async () => {
    const order = await host.page.evaluate(async () => {
      const seen = [];
      // The long call is held at the host until the short ones have all answered.
      const slow = window.TestHost.Hold('overlap').then((v) => seen.push(`slow:${v}`));
      const fast = window.TestHost.Sleep('50').then((v) => seen.push(`fast:${v}`));
      const many = Promise.all(Array.from({ length: 20 }, (_, i) => window.TestHost.Echo(String(i))));
      const echoed = await many;
      await fast;
      await window.TestHost.Release('overlap');
      await slow;
      return { seen, echoed };
    });
    assert.deepEqual(order.seen, ['fast:50', 'slow:overlap']);
    assert.deepEqual(order.echoed, Array.from({ length: 20 }, (_, i) => String(i)));
  });

  test('a page reload leaves the bridge working and old calls do not reach the new page', async () => {
    // The old page's call is held at the host across the reload; the test reads its call id off the
    // channel's transport. Its number is set well past what the new page's start-up uses.
    const oldId = await host.page.evaluate(async () => {
      for (let i = 0; i < 40; i += 1) await window.TestHost.Echo('count');
      return new Promise((resolve) => {
        const transport = qt.webChannelTransport;
        const send = transport.send;
        transport.send = function (data) {
          const message = typeof data === 'string' ? JSON.parse(data) : data;
          if (Array.isArray(message.args) && message.args[2] === 'Hold') {
            transport.send = send;
            resolve(message.args[0]);
          }
          return send.call(this, data);
        };
        window.TestHost.Hold('before-reload');
      });
    });
    await host.page.reload({ waitUntil: 'load' });
    await waitFor(() => host.page.evaluate(() => !!window.tqWorkspace && !!window.TestHost), 10000, 'bridge after reload');

    const r = await host.page.evaluate(async (oldId) => {
      const transport = qt.webChannelTransport;
      const seqOf = (id) => Number(String(id).slice(String(id).lastIndexOf(':') + 1));
      const oldSeq = seqOf(oldId);
      let lastSeq = 0;
      const send = transport.send;
      transport.send = function (data) {
        const message = typeof data === 'string' ? JSON.parse(data) : data;
        if (Array.isArray(message.args) && typeof message.args[0] === 'string') lastSeq = seqOf(message.args[0]);
        return send.call(this, data);
      };
      // The old call's answer is watched for where it enters this page.
      let strayArrived = false;
      const onmessage = transport.onmessage;
      transport.onmessage = function (event) {
        const message = typeof event.data === 'string' ? JSON.parse(event.data) : event.data;
        if (Array.isArray(message.args) && message.args[0] === oldId) strayArrived = true;
        return onmessage.call(this, event);
      };
      // This page's calls are numbered on until they stand around the old call's number, and held
      // there: a stray answer matched by number alone would settle one of them.
      await window.TestHost.Echo('count');
      while (lastSeq < oldSeq - 3) await window.TestHost.Echo('count');
      const startSeq = lastSeq;
      const settled = [];
      const held = Array.from({ length: 6 }, (_, i) => window.TestHost.Hold('after-reload').then(
        (v) => { settled.push(`${i}:${v}`); return v; },
        (e) => { settled.push(`${i}:failed ${e}`); return null; },
      ));
      await window.TestHost.Release('before-reload');
      const deadline = performance.now() + 10000;
      while (!strayArrived && performance.now() < deadline) await new Promise((res) => setTimeout(res, 10));
      await new Promise((res) => setTimeout(res, 0));
      const settledBeforeRelease = settled.slice();
      await window.TestHost.Release('after-reload');
      const values = await Promise.all(held);
      transport.send = send;
      transport.onmessage = onmessage;
      return { oldSeq, startSeq, lastSeq, strayArrived, settledBeforeRelease, values, echo: await window.TestHost.Echo('after') };
    }, oldId);
    assert.ok(r.startSeq < r.oldSeq && r.lastSeq >= r.oldSeq, `this page's held calls (${r.startSeq + 1}…${r.lastSeq}) cover the old call's number ${r.oldSeq}`);
    assert.equal(r.strayArrived, true, 'the old call answered into the new page');
    assert.deepEqual(r.settledBeforeRelease, []);
    assert.deepEqual(r.values, Array(6).fill('after-reload'));
    assert.equal(r.echo, 'after');
  });

  test('notices appear and leave on their own timers', async () => {
    const r = await host.page.evaluate(async () => {
      const { notice } = window.tqWorkspace.services;
      const hostEl = document.getElementById('global-notice-host');
      const wait = (ms) => new Promise((res) => setTimeout(res, ms));
      const started = performance.now();
      notice.success('已保存', 300);
      notice.show('odd-kind', '其他类型');
      notice.error('   ');
      const first = [...hostEl.children].map((n) => ({ cls: n.className, text: n.textContent, id: n.dataset.id }));
      // Wait until the short notice has started leaving, then until it is gone (each for 10 s at most).
      const until = async (done, what) => {
        const deadline = performance.now() + 10000;
        while (!done()) {
          if (performance.now() > deadline) throw new Error(`the notice never ${what}`);
          await wait(10);
        }
      };
      await until(() => hostEl.querySelector('.is-success.is-leaving'), 'started leaving');
      const leavingAfter = performance.now() - started;
      await until(() => !hostEl.querySelector('.is-success'), 'went');
      const goneAfter = performance.now() - started;
      return { first, leavingAfter, goneAfter, remaining: hostEl.children.length };
    });
    assert.equal(r.first.length, 2);
    assert.match(r.first[0].cls, /global-notice is-success/);
    assert.equal(r.first[0].text, '已保存');
    assert.match(r.first[1].cls, /is-info/);
    assert.notEqual(r.first[0].id, r.first[1].id);
    assert.ok(r.leavingAfter >= 290, `left after ${r.leavingAfter} ms`);
    assert.ok(r.goneAfter - r.leavingAfter >= 200, `removed ${r.goneAfter - r.leavingAfter} ms after leaving`);
    assert.equal(r.remaining, 1);
  });

  test('the update entries refuse to run without their binding', async () => {
    const message = await host.page.evaluate(() => {
      const { apis } = window.tqWorkspace;
      const saved = window.App;
      window.App = {};
      try { apis.CheckAppUpdate(); return 'no error'; } catch (e) { return e.message; } finally { window.App = saved; }
    });
    assert.equal(message, '检查更新接口未就绪，请重启应用');
  });

  test('the page is the workspace, served from the app origin only', async () => {
    const r = await host.page.evaluate(() => ({ title: document.title, origin: location.origin, href: location.href, lang: document.documentElement.lang }));
    assert.equal(r.title, '电子发票合并打印');
    assert.equal(r.href, 'app://local/index.html');
    assert.equal(r.lang, 'zh-CN');
    // Navigation away from the app origin is refused; the page stays.
    await host.page.evaluate(() => { location.href = 'http://127.0.0.1:9/elsewhere'; });
    await new Promise((r2) => setTimeout(r2, 500));
    assert.equal(await host.page.evaluate(() => location.href), 'app://local/index.html');
  });
});

describe('window geometry', () => {
  const layoutFile = (dir) => join(dir, 'tq_auth', 'window_layout.json');

  test('first start on 1920 x 1080 opens at 1251 x 864 and the layout round-trips through a restart', async () => {
    const configDir = tempDir('tq-e2e-layout-');
    let host = await startHost({ configDir });
    try {
      const size = await host.page.evaluate(() => [window.innerWidth, window.innerHeight]);
      assert.deepEqual(size, [1251, 864]);
    } finally {
      await host.close();
      host.cleanup();
    }
    const text = readFileSync(layoutFile(configDir), 'utf8');
    assert.match(text, /^\{\n  "x": -?\d+,\n  "y": -?\d+,\n  "width": 1251,\n  "height": 864\n\}$/);
    assert.equal(statSync(layoutFile(configDir)).mode & 0o777, 0o644);
    assert.equal(statSync(join(configDir, 'tq_auth')).mode & 0o777, 0o755);

    // A remembered layout wins over the screen, and closing saves what the window is then.
    writeFileSync(layoutFile(configDir), '{\n  "x": 40,\n  "y": 30,\n  "width": 1000,\n  "height": 700\n}');
    host = await startHost({ configDir });
    try {
      const size = await host.page.evaluate(() => [window.innerWidth, window.innerHeight]);
      assert.deepEqual(size, [1000, 700]);
    } finally {
      await host.close();
      host.cleanup();
    }
    const saved = JSON.parse(readFileSync(layoutFile(configDir), 'utf8'));
    assert.equal(saved.width, 1000);
    assert.equal(saved.height, 700);
  });

  test('computed sizes respect the minimum and a broken layout file is ignored', async () => {
    const cases = [
      { screens: [{ width: 1366, height: 720, primary: true }], expect: [834, 600] },
      { screens: [{ width: 1280, height: 1024, primary: false }, { width: 1024, height: 768, primary: false }], expect: [1186, 819] },
      { screens: [{ width: 1920, height: 1080, primary: false }, { width: 1024, height: 768, primary: true }], expect: [889, 614], layout: '{"x":1,"y":2,"width":1300,"height":0}' },
    ];
    for (const c of cases) {
      const configDir = tempDir('tq-e2e-screens-');
      if (c.layout) {
        mkdirSync(join(configDir, 'tq_auth'), { recursive: true });
        writeFileSync(layoutFile(configDir), c.layout);
      }
      const host = await startHost({ configDir, scenario: { screens: c.screens } });
      try {
        const size = await host.page.evaluate(() => [window.innerWidth, window.innerHeight]);
        assert.deepEqual(size, c.expect, JSON.stringify(c.screens));
      } finally {
        await host.kill();
        host.cleanup();
      }
    }
  });
});
