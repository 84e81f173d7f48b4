// Runs before the first paint: a user signed in at the last start never sees the
// sign-in overlay flash up while the host is still being asked.
(function () {
  try {
    if (window.localStorage.getItem('tqmv.auth.authorized') === '1') {
      document.documentElement.classList.add('auth-cached');
    }
  } catch (error) {
    // No readable storage counts as no remembered sign-in.
  }
})();
