// bridge/: the host's bound methods as the page calls them. Imports nothing.
//
// Map of host calls: each entry calls the bound host method of the same name and
// returns its promise. The bridge rejects with the error's message text.
const PLAIN_METHODS = [
  'CancelPrint',
  'ClearHistory',
  'CreateWechatLoginSession',
  'DeleteHistoryEntry',
  'FetchRemoteImageDataURL',
  'GetAuthStatus',
  'LoadInvoiceFiles',
  'LogoutAuth',
  'LookupHistory',
  'OpenInvoiceFiles',
  'PollWechatLoginSession',
  'PrintMergedPdf',
  'ReadInvoiceCode',
  'ReleaseInvoiceFiles',
  'SaveGeneratedFile',
  'SaveMergedPdf',
  'SearchHistory',
  'SubmitWish',
];

// The update entries check the binding first, so a page started without the host
// gets a message the user can act on.
const CHECKED_METHODS = {
  CheckAppUpdate: '检查更新接口未就绪，请重启应用',
  StartAppUpdate: '启动更新接口未就绪，请重启应用',
};

export function createApis(win = window) {
  const apis = {};
  for (const name of PLAIN_METHODS) {
    apis[name] = (...args) => win.App[name](...args);
  }
  for (const [name, notReadyMessage] of Object.entries(CHECKED_METHODS)) {
    apis[name] = (...args) => {
      const host = win.App;
      if (!host || typeof host[name] !== 'function') {
        throw new Error(notReadyMessage);
      }
      return host[name](...args);
    };
  }
  return apis;
}
