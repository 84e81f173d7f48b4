// Sign-in in the real app against the reference service: the overlay, the QR code, polling,
// the remembered flag across restarts, expiry, picture-address codes and the agreement link.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, waitFor } from './lib/host.mjs';
import { startAccountService, decodeQrDataUrl } from './lib/account-service.mjs';

// Everything the tests look at, read in one go from the page.
function readAuth(page) {
  return page.evaluate(() => {
    const a = window.tqWorkspace.state.auth;
    const shell = document.getElementById('auth-shell');
    const wrap = document.getElementById('auth-qr-wrap');
    const spinner = wrap.querySelector('.qr-loading-label');
    return {
      status: a.status,
      sessionId: a.sessionId,
      qrUrl: a.qrUrl,
      polling: a.pollingTimer !== null,
      overlay: !shell.classList.contains('hidden'),
      overlayDisplayed: getComputedStyle(shell).display !== 'none',
      loading: wrap.classList.contains('loading'),
      spinnerDisplayed: getComputedStyle(spinner).display !== 'none',
      expired: wrap.classList.contains('expired'),
      veil: getComputedStyle(wrap, '::after').content,
      cached: document.documentElement.classList.contains('auth-cached'),
      flag: localStorage.getItem('tqmv.auth.authorized'),
      qrSrc: document.getElementById('auth-qr').getAttribute('src') || '',
      agreementOpen: !document.getElementById('agreement-modal').classList.contains('hidden'),
    };
  });
}

function startGate(page) {
  return page.evaluate(() => {
    window.__gate = window.tqWorkspace.services.auth.ensureAuthorizedAction();
  });
}

const gateAnswer = (page) => page.evaluate(() => window.__gate);

async function waitForAuth(page, predicate, what, timeoutMs = 15000) {
  return waitFor(async () => {
    const s = await readAuth(page);
    return predicate(s) ? s : null;
  }, timeoutMs, what);
}

const qrShown = (s) => s.overlay && !s.loading && s.qrSrc.startsWith('data:image/png');

// Clicks a point of the overlay's dimmed backdrop, outside the poster.
async function clickBackdrop(page) {
  const box = await page.evaluate(() => {
    const r = document.querySelector('.popup-container').getBoundingClientRect();
    return { x: r.right + (window.innerWidth - r.right) / 2, y: window.innerHeight - 30 };
  });
  await page.mouse.click(box.x, box.y);
}

async function signOutAndReload(page) {
  await page.evaluate(() => window.App.LogoutAuth());
  await page.reload({ waitUntil: 'load' });
  await waitFor(() => page.evaluate(() => !!window.tqWorkspace && window.tqWorkspace.state.auth.status !== null), 15000, 'the start-up check');
}

describe('sign-in overlay and gate', () => {
  let service;
  let host;

  before(async () => {
    service = await startAccountService();
    host = await startHost({ scenario: { serviceUrl: service.url } });
  });
  after(async () => {
    await host?.kill();
    host?.cleanup();
    await service?.stop();
  });

  test('first start: the host answers "signed out" and no overlay comes up', async () => {
    const s = await waitForAuth(host.page, (x) => x.status !== null, 'the start-up check');
    assert.equal(s.status.authorized, false);
    assert.equal(s.overlay, false);
    assert.equal(s.overlayDisplayed, false);
    assert.equal(s.flag, null);
    assert.equal(s.cached, false);
    assert.deepEqual(await service.sessions(), []);
  });

  test('the gate shows the overlay with a spinner, then a scannable code of the session\'s entry link', async () => {
    const { page } = host;
    // The session request is held at the service while the loading look is read.
    await service.behave({ hold: true });
    await startGate(page);
    await service.whenHeld();
    const loading = await waitForAuth(page, (x) => x.overlay, 'the overlay');
    assert.equal(loading.loading, true);
    assert.equal(loading.spinnerDisplayed, true);
    await service.behave({ hold: false });

    assert.equal(await gateAnswer(page), false);
    const s = await waitForAuth(page, qrShown, 'the QR code');
    assert.equal(s.spinnerDisplayed, false);
    assert.equal(s.polling, true);
    const sessions = await service.sessions();
    assert.deepEqual(sessions.map((x) => x.sessionId), [s.sessionId]);
    assert.match(s.qrUrl, /\/api\/v1\/wx\/login\/entry\?/);
    const code = await decodeQrDataUrl(s.qrSrc);
    assert.equal(code?.text, s.qrUrl);
    assert.equal(code.width, 240);

    // The gate entered again shows the same code without opening a session.
    await startGate(page);
    assert.equal(await gateAnswer(page), false);
    assert.equal((await readAuth(page)).sessionId, s.sessionId);
    assert.equal((await service.sessions()).length, 1);
  });

  test('the agreement link opens the dialog above the overlay; poster clicks and Escape leave the overlay open', async () => {
    const { page } = host;
    await page.click('#auth-agreement-link');
    let s = await readAuth(page);
    assert.equal(s.agreementOpen, true);
    assert.equal(s.overlay, true);
    await page.click('#agreement-close-btn');
    s = await readAuth(page);
    assert.equal(s.agreementOpen, false);
    assert.equal(s.overlay, true);

    // A click on the poster away from the code and the row, the checkbox, and Escape change nothing.
    const poster = await page.$eval('.popup-container', (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width * 0.2, y: r.top + r.height * 0.3 };
    });
    await page.mouse.click(poster.x, poster.y);
    await page.click('#auth-agreement-checkbox');
    assert.equal(await page.$eval('#auth-agreement-checkbox', (el) => el.checked), false);
    await page.keyboard.press('Escape');
    s = await readAuth(page);
    assert.equal(s.overlay, true);
    assert.equal(s.polling, true);
  });

  test('confirming through the entry page signs in at the next poll and hides the overlay', async () => {
    const { page } = host;
    const before = await readAuth(page);
    await service.confirmThroughEntryPage(before.qrUrl);
    const pollsAtConfirm = (await service.sessions()).find((x) => x.sessionId === before.sessionId).polls;

    const s = await waitForAuth(page, (x) => !x.overlay, 'the overlay to close', 10000);
    const polls = (await service.sessions()).find((x) => x.sessionId === before.sessionId).polls;
    assert.ok(polls - pollsAtConfirm <= 1, `signed in after ${polls - pollsAtConfirm} polls`);
    assert.equal(s.status.authorized, true);
    assert.equal(s.flag, '1');
    assert.equal(s.cached, true);
    assert.equal(s.polling, false);

    await startGate(page);
    assert.equal(await gateAnswer(page), true);
    assert.equal((await readAuth(page)).overlay, false);

    // The access token the service issued never lies in the state file in the clear.
    const stateText = readFileSync(join(host.configDir, 'tq_auth', 'auth_state.json'), 'utf8');
    assert.doesNotMatch(stateText, /dev-token-/);
    assert.match(JSON.parse(stateText).openId, /^dev-openid-/);
  });

  test('a restart carries "auth-cached" from the first frame and never displays the overlay', async () => {
    const configDir = host.configDir;
    await host.close();
    host = await startHost({ configDir, scenario: { serviceUrl: service.url } });
    const { page } = host;
    let s = await readAuth(page);
    assert.equal(s.cached, true);
    assert.equal(s.overlayDisplayed, false);

    // Watch the next start from its first frame.
    await page.evaluateOnNewDocument(() => {
      window.__watch = { firstFrameCached: null, overlayDisplayed: false };
      const look = () => {
        const shell = document.getElementById('auth-shell');
        if (shell && getComputedStyle(shell).display !== 'none') window.__watch.overlayDisplayed = true;
      };
      requestAnimationFrame(() => {
        window.__watch.firstFrameCached = document.documentElement.classList.contains('auth-cached');
        look();
      });
      new MutationObserver(look).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
    });
    await page.reload({ waitUntil: 'load' });
    await waitForAuth(page, (x) => x.status !== null, 'the start-up check');
    const watch = await page.evaluate(() => window.__watch);
    assert.deepEqual(watch, { firstFrameCached: true, overlayDisplayed: false });
    s = await readAuth(page);
    assert.equal(s.status.authorized, true);
    assert.equal(s.cached, true);
  });

  test('a backdrop click closes the overlay, polling goes on and a later confirmation signs in', async () => {
    const { page } = host;
    await signOutAndReload(page);
    let s = await readAuth(page);
    assert.equal(s.flag, null);
    assert.equal(s.cached, false);

    await startGate(page);
    assert.equal(await gateAnswer(page), false);
    s = await waitForAuth(page, qrShown, 'the QR code');
    await clickBackdrop(page);
    s = await readAuth(page);
    assert.equal(s.overlay, false);
    assert.equal(s.polling, true);

    await service.confirmThroughEntryPage(s.qrUrl);
    s = await waitForAuth(page, (x) => x.status?.authorized === true, 'the sign-in', 10000);
    assert.equal(s.overlay, false);
    assert.equal(s.flag, '1');
    assert.equal(s.polling, false);
  });

  test('an expired code gets the veil and stops polling; a click opens a fresh session', async () => {
    const { page } = host;
    await signOutAndReload(page);
    await service.behave({ sessionTtlSeconds: 2 });
    await startGate(page);
    let s = await waitForAuth(page, qrShown, 'the QR code');
    const first = s.sessionId;
    s = await waitForAuth(page, (x) => x.expired, 'the expired look', 15000);
    assert.equal(s.polling, false);
    assert.equal(s.veil, '"二维码已过期，点击刷新"');

    await service.behave({ sessionTtlSeconds: 300 });
    await page.click('#auth-qr');
    s = await waitForAuth(page, (x) => qrShown(x) && x.sessionId !== first, 'a fresh code');
    assert.equal(s.expired, false);
    assert.equal(s.veil, 'none');
    assert.equal(s.polling, true);
    assert.equal((await decodeQrDataUrl(s.qrSrc))?.text, s.qrUrl);
    await clickBackdrop(page);
  });

  test('a picture address is fetched through the host; after a failure the frame is white without a spinner and a click retries', async () => {
    const { page } = host;
    await page.reload({ waitUntil: 'load' });
    await waitForAuth(page, (x) => x.status !== null, 'the start-up check');
    await service.behave({ qrImage: true });
    await startGate(page);
    let s = await waitForAuth(page, qrShown, 'the fetched QR picture');
    assert.match(s.qrUrl, /\/api\/v1\/wx\/login\/qr\/[0-9a-f]+\.png$/);

    await service.behave({ refuseStatus: 503 });
    await page.click('#auth-qr');
    s = await waitForAuth(page, (x) => !x.loading, 'the loading look to end');
    assert.equal(s.spinnerDisplayed, false);
    assert.equal(s.qrSrc.startsWith('data:image/gif'), true);

    await service.behave({ refuseStatus: 0 });
    await page.click('#auth-qr');
    s = await waitForAuth(page, qrShown, 'the QR picture after the retry');
    await service.behave({ qrImage: false });
    await clickBackdrop(page);
    assert.equal((await readAuth(page)).overlay, false);
  });
});
