// account/: sign-in, agreement, wishes, the service card and the updater. Imports nothing of the
// other subsystems, only the workspace's shared helpers.
//
// Sign-in service: the overlay with the WeChat login QR code, polling of the login
// session, the remembered "signed in" flag and the gate in front of printing and export.
import QRCode from 'qrcode';
import './auth.css';
import { fillAgreementContent } from './agreement.js';

export const LOGIN_POLL_INTERVAL_MS = 2500;
// Links containing this path are login entry links that the page draws as a QR code
// itself; any other link is the address of a ready-made QR picture.
export const LOGIN_ENTRY_PATH = '/api/v1/wx/login/entry';
export const QR_IMAGE_OPTIONS = Object.freeze({ width: 240, margin: 1 });

function textOf(value) {
  return value === undefined || value === null ? '' : String(value);
}

// What the page keeps of a host sign-in status. Anything but an object is "not signed in".
export function normalizeAuthStatus(reply) {
  const source = reply && typeof reply === 'object' ? reply : {};
  return {
    authorized: Boolean(source.authorized),
    loggedIn: Boolean(source.loggedIn),
    deviceId: textOf(source.deviceId),
    message: textOf(source.message),
  };
}

export function isLoginEntryLink(link) {
  return String(link).includes(LOGIN_ENTRY_PATH);
}

export function isExpiredMessage(message) {
  return textOf(message).includes('过期');
}

function readRememberedFlag(storage, key) {
  try {
    return storage.getItem(key) === '1';
  } catch {
    return false;
  }
}

function writeRememberedFlag(storage, key, signedIn) {
  try {
    if (signedIn) storage.setItem(key, '1');
    else storage.removeItem(key);
  } catch {
    // Storage that cannot be written only costs the flash guard at the next start.
  }
}

function windowStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function createAuthService(ctx) {
  const { state, elements, constants, apis } = ctx;
  const auth = state.auth;
  const root = document.documentElement;
  const storage = {
    getItem: (key) => windowStorage().getItem(key),
    setItem: (key, value) => windowStorage().setItem(key, value),
    removeItem: (key) => windowStorage().removeItem(key),
  };

  function setAuthQrLoading(on) {
    const loading = Boolean(on);
    elements.authQrWrap?.classList.toggle('loading', loading);
    if (elements.authQr) elements.authQr.style.cursor = loading ? 'default' : 'pointer';
  }

  function setExpiredLook(on) {
    elements.authQrWrap?.classList.toggle('expired', Boolean(on));
  }

  function setQrSource(src) {
    if (elements.authQr) elements.authQr.src = src;
  }

  // The workspace stays displayed under the overlay either way.
  function showOverlay() {
    elements.workspace?.classList.remove('hidden');
    elements.authShell?.classList.remove('hidden');
  }

  function hideOverlay() {
    elements.authShell?.classList.add('hidden');
    elements.workspace?.classList.remove('hidden');
  }

  function stopLoginPolling() {
    if (auth.pollingTimer !== null) {
      clearInterval(auth.pollingTimer);
      auth.pollingTimer = null;
    }
  }

  function applyStatus(reply) {
    const status = normalizeAuthStatus(reply);
    auth.status = status;
    writeRememberedFlag(storage, constants.AUTH_CACHE_KEY, status.authorized);
    root.classList.toggle(constants.AUTH_CACHED_CLASS, status.authorized);
    if (status.authorized) stopLoginPolling();
    hideOverlay();
  }

  async function drawQrCode() {
    const link = auth.qrUrl.trim();
    if (!link) {
      setAuthQrLoading(false);
      return;
    }
    if (isLoginEntryLink(link)) {
      try {
        // The encoder writes into its options object, so it gets a copy.
        setQrSource(await QRCode.toDataURL(link, { ...QR_IMAGE_OPTIONS }));
      } catch {
        setAuthQrLoading(false);
      }
      return;
    }
    try {
      const dataUrl = textOf(await apis.FetchRemoteImageDataURL(link)).trim();
      if (!dataUrl) throw new Error('empty image');
      // A newer session may have been opened while the picture was on its way; its
      // code must not be covered by this older one.
      if (auth.qrUrl.trim() !== link) return;
      setQrSource(dataUrl);
    } catch {
      if (auth.qrUrl.trim() === link) setAuthQrLoading(false);
    }
  }

  async function pollOnce() {
    const sessionId = auth.sessionId;
    if (!sessionId || auth.pollingBusy) return;
    auth.pollingBusy = true;
    try {
      const reply = await apis.PollWechatLoginSession(sessionId);
      const status = normalizeAuthStatus(reply);
      if (status.authorized || status.loggedIn) {
        applyStatus(reply);
      } else if (isExpiredMessage(status.message) && auth.sessionId === sessionId) {
        // An expiry of a session that has since been replaced says nothing about the new one.
        stopLoginPolling();
        setExpiredLook(true);
      }
    } catch {
      // A failed poll is simply repeated on the next tick.
    } finally {
      auth.pollingBusy = false;
    }
  }

  function startLoginPolling() {
    stopLoginPolling();
    auth.pollingTimer = setInterval(pollOnce, LOGIN_POLL_INTERVAL_MS);
  }

  async function refreshWechatLoginSession() {
    setAuthQrLoading(true);
    setExpiredLook(false);
    setQrSource(constants.AUTH_QR_PLACEHOLDER_SRC);
    let session;
    try {
      session = await apis.CreateWechatLoginSession();
    } catch {
      setAuthQrLoading(false);
      return;
    }
    const source = session && typeof session === 'object' ? session : {};
    auth.sessionId = textOf(source.sessionId);
    auth.qrUrl = textOf(source.qrUrl);
    if (!auth.sessionId || !auth.qrUrl) {
      setAuthQrLoading(false);
      return;
    }
    await drawQrCode();
    startLoginPolling();
  }

  async function bootstrapAuth() {
    let reply;
    try {
      reply = await apis.GetAuthStatus();
    } catch {
      // Without an answer the remembered flag keeps deciding what the start looks like.
      setAuthQrLoading(false);
      hideOverlay();
      return;
    }
    applyStatus(reply);
  }

  async function ensureAuthorizedAction() {
    if (auth.status?.authorized) return true;
    try {
      applyStatus(await apis.GetAuthStatus());
    } catch {
      // The stored status stays.
    }
    if (auth.status?.authorized) return true;
    showOverlay();
    // A held code is shown again as it is: its poll goes on, an expired one stays marked.
    if (!auth.qrUrl) await refreshWechatLoginSession();
    return false;
  }

  hideOverlay();
  root.classList.toggle(constants.AUTH_CACHED_CLASS, readRememberedFlag(storage, constants.AUTH_CACHE_KEY));
  fillAgreementContent(elements.agreementModal?.querySelector('.agreement-content'));

  return {
    bootstrapAuth,
    refreshWechatLoginSession,
    closeAuthOverlay: hideOverlay,
    ensureAuthorizedAction,
    stopLoginPolling,
    setAuthQrLoading,
  };
}
