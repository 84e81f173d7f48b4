// Sign-in service. The login overlay and its polling are not wired yet: the gate
// answers "not signed in" so that protected actions never run without a user.
export function createAuthService(ctx) {
  const { elements, constants } = ctx;
  const root = document.documentElement;

  function readRemembered() {
    try {
      return window.localStorage.getItem(constants.AUTH_CACHE_KEY) === '1';
    } catch {
      return false;
    }
  }

  function hideOverlay() {
    elements.authShell?.classList.add('hidden');
    elements.workspace?.classList.remove('hidden');
  }

  hideOverlay();
  root.classList.toggle(constants.AUTH_CACHED_CLASS, readRemembered());

  return {
    bootstrapAuth: async () => {},
    refreshWechatLoginSession: async () => {},
    closeAuthOverlay: hideOverlay,
    ensureAuthorizedAction: async () => false,
    stopLoginPolling: () => {},
    setAuthQrLoading: (on) => {
      elements.authQrWrap?.classList.toggle('loading', Boolean(on));
    },
  };
}
