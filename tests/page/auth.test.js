// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  createAuthService,
  LOGIN_POLL_INTERVAL_MS,
  normalizeAuthStatus,
} from '../../frontend/src/account/auth.js';
import { createTestContext } from './support/workspace-dom.js';

const ENTRY_LINK = 'http://127.0.0.1:8080/api/v1/wx/login/entry?session=s-1';
const SIGNED_OUT = { authorized: false, loggedIn: false, deviceId: 'device-1', message: '请先扫码登录' };
const SIGNED_IN = { authorized: true, loggedIn: true, deviceId: 'device-1', message: '已完成授权' };

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// Host calls answered by the test; every call is recorded.
function makeApis(overrides = {}) {
  let sessionCounter = 0;
  return {
    GetAuthStatus: vi.fn(async () => SIGNED_OUT),
    CreateWechatLoginSession: vi.fn(async () => {
      sessionCounter += 1;
      return { sessionId: `s-${sessionCounter}`, qrUrl: `${ENTRY_LINK.slice(0, -3)}s-${sessionCounter}`, expireAt: '' };
    }),
    PollWechatLoginSession: vi.fn(async () => ({ authorized: false, loggedIn: false, deviceId: 'device-1', message: '' })),
    FetchRemoteImageDataURL: vi.fn(async () => 'data:image/png;base64,AAAA'),
    ...overrides,
  };
}

function setup(apiOverrides = {}) {
  const ctx = createTestContext();
  ctx.apis = makeApis(apiOverrides);
  const auth = createAuthService(ctx);
  const { authShell, authQrWrap, authQr } = ctx.elements;
  const look = () => ({
    overlay: !authShell.classList.contains('hidden'),
    loading: authQrWrap.classList.contains('loading'),
    expired: authQrWrap.classList.contains('expired'),
  });
  return { ctx, auth, look, qr: authQr };
}

const cached = () => document.documentElement.classList.contains('auth-cached');
const flag = () => window.localStorage.getItem('tqmv.auth.authorized');

beforeEach(() => {
  window.localStorage.clear();
  document.documentElement.className = '';
});

describe('status normalisation', () => {
  test.each([
    [null, { authorized: false, loggedIn: false, deviceId: '', message: '' }],
    ['yes', { authorized: false, loggedIn: false, deviceId: '', message: '' }],
    [{ authorized: 1, loggedIn: 'x', deviceId: 7, message: null }, { authorized: true, loggedIn: true, deviceId: '7', message: '' }],
    [{ loggedIn: true, message: '登录成功' }, { authorized: false, loggedIn: true, deviceId: '', message: '登录成功' }],
  ])('%j', (reply, expected) => {
    expect(normalizeAuthStatus(reply)).toEqual(expected);
  });
});

describe('start-up', () => {
  test('creation hides the overlay and mirrors the remembered flag; storage failures count as absent', () => {
    window.localStorage.setItem('tqmv.auth.authorized', '1');
    const { ctx, look } = setup();
    expect(look().overlay).toBe(false);
    expect(ctx.elements.workspace.classList.contains('hidden')).toBe(false);
    expect(cached()).toBe(true);

    const storage = vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => { throw new Error('denied'); });
    try {
      setup();
      expect(cached()).toBe(false);
    } finally {
      storage.mockRestore();
    }
  });

  test('a signed-out answer clears the flag, a signed-in one sets it; neither shows the overlay', async () => {
    window.localStorage.setItem('tqmv.auth.authorized', '1');
    const out = setup();
    await out.auth.bootstrapAuth();
    expect([flag(), cached(), out.look().overlay]).toEqual([null, false, false]);
    expect(out.ctx.apis.CreateWechatLoginSession).not.toHaveBeenCalled();

    const inside = setup({ GetAuthStatus: vi.fn(async () => SIGNED_IN) });
    await inside.auth.bootstrapAuth();
    expect([flag(), cached(), inside.look().overlay]).toEqual(['1', true, false]);
    expect(inside.ctx.state.auth.status.authorized).toBe(true);
  });

  test('a failed status call leaves status, flag and class as they were', async () => {
    window.localStorage.setItem('tqmv.auth.authorized', '1');
    const { ctx, auth, look } = setup({ GetAuthStatus: vi.fn(async () => { throw '读取授权状态失败: x'; }) });
    await auth.bootstrapAuth();
    expect(ctx.state.auth.status).toBe(null);
    expect([flag(), cached()]).toEqual(['1', true]);
    expect(look()).toEqual({ overlay: false, loading: false, expired: false });
  });
});

describe('gate and polling', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test('signed out: the overlay opens with a drawn QR code, a confirmation signs in and stops polling', async () => {
    const { ctx, auth, look, qr } = setup();
    expect(await auth.ensureAuthorizedAction()).toBe(false);
    expect(look().overlay).toBe(true);
    expect(ctx.state.auth).toMatchObject({ sessionId: 's-1', qrUrl: expect.stringContaining('/api/v1/wx/login/entry') });
    expect(qr.getAttribute('src')).toMatch(/^data:image\/png;base64,/);
    expect(ctx.apis.FetchRemoteImageDataURL).not.toHaveBeenCalled();
    expect(ctx.state.auth.pollingTimer).not.toBe(null);

    await vi.advanceTimersByTimeAsync(LOGIN_POLL_INTERVAL_MS);
    expect(ctx.apis.PollWechatLoginSession).toHaveBeenLastCalledWith('s-1');
    expect(look().overlay).toBe(true);

    ctx.apis.PollWechatLoginSession.mockResolvedValueOnce({ ...SIGNED_IN, message: '登录成功' });
    await vi.advanceTimersByTimeAsync(LOGIN_POLL_INTERVAL_MS);
    expect(look().overlay).toBe(false);
    expect([flag(), cached(), ctx.state.auth.pollingTimer]).toEqual(['1', true, null]);

    const polls = ctx.apis.PollWechatLoginSession.mock.calls.length;
    await vi.advanceTimersByTimeAsync(LOGIN_POLL_INTERVAL_MS * 3);
    expect(ctx.apis.PollWechatLoginSession).toHaveBeenCalledTimes(polls);
    // Now signed in: the gate answers at once, without asking the host.
    ctx.apis.GetAuthStatus.mockClear();
    expect(await auth.ensureAuthorizedAction()).toBe(true);
    expect(ctx.apis.GetAuthStatus).not.toHaveBeenCalled();
  });

  test('a slow poll is never overlapped; a rejected poll is retried on the next tick', async () => {
    const slow = deferred();
    const { ctx, auth } = setup();
    await auth.ensureAuthorizedAction();
    ctx.apis.PollWechatLoginSession.mockImplementationOnce(() => slow.promise);
    await vi.advanceTimersByTimeAsync(LOGIN_POLL_INTERVAL_MS * 4);
    expect(ctx.apis.PollWechatLoginSession).toHaveBeenCalledTimes(1);
    expect(ctx.state.auth.pollingBusy).toBe(true);
    slow.reject('网络请求失败');
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.state.auth.pollingBusy).toBe(false);
    await vi.advanceTimersByTimeAsync(LOGIN_POLL_INTERVAL_MS);
    expect(ctx.apis.PollWechatLoginSession).toHaveBeenCalledTimes(2);
  });

  test('an expiry message stops polling and shows the veil; a click opens a fresh session', async () => {
    const { ctx, auth, look } = setup();
    await auth.ensureAuthorizedAction();
    ctx.apis.PollWechatLoginSession.mockResolvedValueOnce({ ...SIGNED_OUT, message: '会话已过期' });
    await vi.advanceTimersByTimeAsync(LOGIN_POLL_INTERVAL_MS);
    expect(look().expired).toBe(true);
    expect(ctx.state.auth.pollingTimer).toBe(null);

    // The gate shows the held, expired code again instead of opening a session.
    auth.closeAuthOverlay();
    expect(await auth.ensureAuthorizedAction()).toBe(false);
    expect(ctx.apis.CreateWechatLoginSession).toHaveBeenCalledTimes(1);
    expect(look()).toMatchObject({ overlay: true, expired: true });

    await auth.refreshWechatLoginSession();
    expect(look().expired).toBe(false);
    expect(ctx.state.auth.sessionId).toBe('s-2');
    await vi.advanceTimersByTimeAsync(LOGIN_POLL_INTERVAL_MS);
    expect(ctx.apis.PollWechatLoginSession).toHaveBeenLastCalledWith('s-2');
  });

  test('an expiry answer for a session that has since been replaced leaves the new code alone', async () => {
    const oldPoll = deferred();
    const { ctx, auth, look } = setup();
    await auth.ensureAuthorizedAction();
    ctx.apis.PollWechatLoginSession.mockImplementationOnce(() => oldPoll.promise);
    await vi.advanceTimersByTimeAsync(LOGIN_POLL_INTERVAL_MS);
    await auth.refreshWechatLoginSession();
    oldPoll.resolve({ ...SIGNED_OUT, message: '二维码已过期，请重新获取' });
    await vi.advanceTimersByTimeAsync(0);
    expect(look().expired).toBe(false);
    expect(ctx.state.auth.pollingTimer).not.toBe(null);
  });

  test('closing the overlay keeps polling, so a later confirmation still signs in', async () => {
    const { ctx, auth, look } = setup();
    await auth.ensureAuthorizedAction();
    auth.closeAuthOverlay();
    expect(look().overlay).toBe(false);
    ctx.apis.PollWechatLoginSession.mockResolvedValueOnce(SIGNED_IN);
    await vi.advanceTimersByTimeAsync(LOGIN_POLL_INTERVAL_MS);
    expect(ctx.state.auth.status.authorized).toBe(true);
    ctx.apis.GetAuthStatus.mockClear();
    expect(await auth.ensureAuthorizedAction()).toBe(true);
  });

  test('a failed status call under "auth-cached" still opens the overlay and a session', async () => {
    window.localStorage.setItem('tqmv.auth.authorized', '1');
    const { ctx, auth, look } = setup({ GetAuthStatus: vi.fn(async () => { throw 'x'; }) });
    expect(await auth.ensureAuthorizedAction()).toBe(false);
    expect(look().overlay).toBe(true);
    expect(cached()).toBe(true);
    expect(ctx.apis.CreateWechatLoginSession).toHaveBeenCalledTimes(1);
  });
});

describe('opening a session', () => {
  test.each([
    ['rejected call', { CreateWechatLoginSession: vi.fn(async () => { throw '网络请求失败'; }) }],
    ['blank QR link', { CreateWechatLoginSession: vi.fn(async () => ({ sessionId: 's-9', qrUrl: '' })) }],
    ['not an object', { CreateWechatLoginSession: vi.fn(async () => 'ok') }],
  ])('%s: loading look off, no polling', async (_, overrides) => {
    const { ctx, auth, look, qr } = setup(overrides);
    await auth.refreshWechatLoginSession();
    expect(look().loading).toBe(false);
    expect(qr.getAttribute('src')).toBe(ctx.constants.AUTH_QR_PLACEHOLDER_SRC);
    expect(ctx.state.auth.pollingTimer).toBe(null);
  });

  test('a picture address is fetched through the host; an empty or failed fetch ends the loading look', async () => {
    const picture = 'https://img.example.com/qr/s-1.png';
    const session = vi.fn(async () => ({ sessionId: 's-1', qrUrl: ` ${picture} ` }));
    const ok = setup({ CreateWechatLoginSession: session });
    await ok.auth.refreshWechatLoginSession();
    expect(ok.ctx.apis.FetchRemoteImageDataURL).toHaveBeenCalledWith(picture);
    expect(ok.qr.getAttribute('src')).toBe('data:image/png;base64,AAAA');
    expect(ok.look().loading).toBe(true); // until the image reports it has loaded
    ok.auth.stopLoginPolling();

    for (const fetchImage of [vi.fn(async () => '   '), vi.fn(async () => { throw '图片下载失败'; })]) {
      const bad = setup({ CreateWechatLoginSession: session, FetchRemoteImageDataURL: fetchImage });
      await bad.auth.refreshWechatLoginSession();
      expect(bad.look().loading).toBe(false);
      expect(bad.qr.getAttribute('src')).toBe(bad.ctx.constants.AUTH_QR_PLACEHOLDER_SRC);
      expect(bad.ctx.state.auth.pollingTimer).not.toBe(null);
      bad.auth.stopLoginPolling();
    }
  });

  test('the loading look sets the image cursor', () => {
    const { auth, look, qr } = setup();
    auth.setAuthQrLoading(true);
    expect([look().loading, qr.style.cursor]).toEqual([true, 'default']);
    auth.setAuthQrLoading(false);
    expect([look().loading, qr.style.cursor]).toEqual([false, 'pointer']);
  });
});
