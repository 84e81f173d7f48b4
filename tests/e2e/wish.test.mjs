// The wish dialog and the agreement dialog in the real app against the reference service.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, waitFor } from './lib/host.mjs';
import { startAccountService } from './lib/account-service.mjs';

function readDialogs(page) {
  return page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).classList.contains('hidden');
    return {
      wishOpen: shown('wish-modal'),
      agreementOpen: shown('agreement-modal'),
      overlayOpen: shown('auth-shell'),
      feature: document.getElementById('wish-feature-input').value,
      phone: document.getElementById('wish-phone-input').value,
      submitDisabled: document.getElementById('wish-submit-btn').disabled,
      notices: Array.from(document.querySelectorAll('#global-notice-host .global-notice')).map((n) => ({
        kind: n.className.replace('global-notice', '').trim(),
        text: n.textContent,
      })),
    };
  });
}

// Opens the dialog fresh and types like a user.
async function typeWish(page, feature, phone = '') {
  await page.click('#open-wish-btn');
  await page.focus('#wish-feature-input');
  await page.keyboard.sendCharacter(feature);
  if (phone) {
    await page.focus('#wish-phone-input');
    await page.keyboard.sendCharacter(phone);
  }
}

async function clearNotices(page) {
  await page.evaluate(() => { document.getElementById('global-notice-host').textContent = ''; });
}

const waitForNotice = (page) => waitFor(async () => {
  const d = await readDialogs(page);
  return d.notices.length ? d : null;
}, 15000, 'a notice');

describe('wish dialog', () => {
  let service;
  let host;

  before(async () => {
    service = await startAccountService();
    host = await startHost({ scenario: { serviceUrl: service.url } });
    await waitFor(() => host.page.evaluate(() => window.tqWorkspace?.state.auth.status !== null), 15000, 'the page start');
  });
  after(async () => {
    await host?.kill();
    host?.cleanup();
    await service?.stop();
  });

  test('nine Chinese characters, blanks around them, make the submit button do nothing', async () => {
    const { page } = host;
    await typeWish(page, '  增加发票查验功能吧  ');
    // The click's handler decides at once (before it would call the host): every call it makes is noted.
    await page.evaluate(() => {
      const app = window.App;
      window.__realApp = app;
      window.__wishCalls = 0;
      window.App = new Proxy(app, {
        get(target, name) {
          if (name === 'SubmitWish') window.__wishCalls += 1;
          return target[name];
        },
      });
    });
    try {
      await page.click('#wish-submit-btn');
      assert.equal(await page.evaluate(() => window.__wishCalls), 0);
    } finally {
      await page.evaluate(() => { window.App = window.__realApp; });
    }
    const d = await readDialogs(page);
    assert.equal(d.wishOpen, true);
    assert.equal(d.feature, '  增加发票查验功能吧  ');
    assert.equal(d.submitDisabled, false);
    assert.deepEqual(d.notices, []);
    assert.deepEqual(await service.wishes(), []);
    await page.click('#wish-cancel-btn');
  });

  test('a double click sends one wish, trimmed, without a phone key; the dialog closes and reopens empty', async () => {
    const { page } = host;
    // The wish is held at the service while the dialog is read.
    await service.behave({ hold: true });
    await typeWish(page, ' 增加OFD转PDF功能 ', '   ');
    await page.click('#wish-submit-btn', { clickCount: 2 });
    await service.whenHeld();
    assert.equal((await readDialogs(page)).submitDisabled, true);
    await service.behave({ hold: false });
    const d = await waitForNotice(page);
    assert.deepEqual(d.notices, [{ kind: 'is-success', text: '感谢你的反馈，功能心愿已提交！' }]);
    assert.equal(d.wishOpen, false);

    const wishes = await service.wishes();
    assert.equal(wishes.length, 1);
    assert.equal(wishes[0].feature, '增加OFD转PDF功能');
    assert.equal('phone' in wishes[0], false);
    assert.match(wishes[0].deviceId, /^device-[0-9a-f]{32}$/);

    await page.click('#open-wish-btn');
    const reopened = await readDialogs(page);
    assert.deepEqual([reopened.feature, reopened.phone, reopened.submitDisabled], ['', '', false]);
    await page.click('#wish-close-btn');
    await clearNotices(page);
  });

  test('a refused submission keeps the typed text and enables the button again', async () => {
    const { page } = host;
    const cases = [
      // Ten UTF-16 units pass the page, five code points fail at the host.
      { feature: '😀😀😀😀😀', refuse: 0, message: '提交失败：期望功能至少需要10个字' },
      { feature: '希望可以支持批量导出图片', refuse: 503, message: /^提交失败：\S/ },
    ];
    for (const c of cases) {
      await service.behave({ refuseStatus: c.refuse });
      await typeWish(page, c.feature, '13800000000');
      await page.click('#wish-submit-btn');
      const d = await waitForNotice(page);
      assert.equal(d.notices.length, 1);
      assert.equal(d.notices[0].kind, 'is-error');
      if (typeof c.message === 'string') assert.equal(d.notices[0].text, c.message);
      else assert.match(d.notices[0].text, c.message);
      assert.equal(d.wishOpen, true);
      assert.equal(d.feature, c.feature);
      assert.equal(d.phone, '13800000000');
      assert.equal(d.submitDisabled, false);
      await clearNotices(page);
      await page.keyboard.press('Escape');
      assert.equal((await readDialogs(page)).wishOpen, false);
    }
    await service.behave({ refuseStatus: 0 });
    assert.equal((await service.wishes()).length, 1);
  });

  test('with the agreement and wish dialogs open, Escape closes only the agreement dialog', async () => {
    const { page } = host;
    await typeWish(page, '想要的功能写在这里十个字');
    await page.evaluate(() => { window.tqWorkspace.services.auth.ensureAuthorizedAction(); });
    await waitFor(async () => (await readDialogs(page)).overlayOpen, 10000, 'the overlay');
    await page.click('#auth-agreement-link');
    let d = await readDialogs(page);
    assert.deepEqual([d.agreementOpen, d.wishOpen, d.overlayOpen], [true, true, true]);

    await page.keyboard.press('Escape');
    d = await readDialogs(page);
    assert.deepEqual([d.agreementOpen, d.wishOpen, d.overlayOpen], [false, true, true]);
    assert.equal(d.feature, '想要的功能写在这里十个字');

    await page.keyboard.press('Escape');
    d = await readDialogs(page);
    assert.deepEqual([d.agreementOpen, d.wishOpen, d.overlayOpen], [false, false, true]);
  });

  test('the agreement text can be selected; clicks inside keep the dialog, the backdrop closes it', async () => {
    const { page } = host;
    await page.click('#auth-agreement-link');
    const para = await page.$eval('.agreement-content p', (p) => {
      const r = p.getBoundingClientRect();
      return { x: r.left + 2, y: r.top + 10, x2: r.left + Math.min(r.width - 4, 300), text: p.textContent };
    });
    await page.mouse.move(para.x, para.y);
    await page.mouse.down();
    await page.mouse.move(para.x2, para.y, { steps: 8 });
    await page.mouse.up();
    const selected = await page.evaluate(() => window.getSelection().toString());
    assert.ok(selected.length >= 5, `selected "${selected}"`);
    assert.ok(para.text.startsWith(selected), `"${selected}" is not the start of the paragraph`);
    assert.equal((await readDialogs(page)).agreementOpen, true);

    // The text area scrolls inside the dialog.
    const scroll = await page.$eval('.agreement-content', (el) => {
      el.scrollTop = 400;
      return { top: el.scrollTop, overflow: el.scrollHeight > el.clientHeight };
    });
    assert.deepEqual(scroll, { top: 400, overflow: true });

    await page.mouse.click(8, 8);
    const d = await readDialogs(page);
    assert.equal(d.agreementOpen, false);
    assert.equal(d.overlayOpen, true);
  });
});
