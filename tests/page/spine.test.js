// @vitest-environment happy-dom
import { describe, expect, test, vi } from 'vitest';
import { createApis } from '../../frontend/src/bridge/apis.js';
import { createAppState } from '../../frontend/src/workspace/state.js';
import { CONSTANTS } from '../../frontend/src/workspace/constants.js';
import { normalizePreviewPage } from '../../frontend/src/output/compose.js';

const METHODS = [
  'CancelPrint', 'CreateWechatLoginSession', 'FetchRemoteImageDataURL', 'GetAuthStatus', 'LoadInvoiceFiles',
  'LogoutAuth', 'OpenInvoiceFiles', 'PollWechatLoginSession', 'PrintMergedPdf', 'ReadInvoiceCode', 'ReleaseInvoiceFiles',
  'CheckAppUpdate', 'StartAppUpdate', 'SaveGeneratedFile', 'SaveMergedPdf', 'SubmitWish',
  'ClearHistory', 'DeleteHistoryEntry', 'LookupHistory', 'SearchHistory',
];

describe('host calls', () => {
  test('every entry calls the bound method with the same arguments and returns its promise', async () => {
    const App = Object.fromEntries(METHODS.map((m) => [m, vi.fn((...args) => Promise.resolve([m, args]))]));
    const apis = createApis({ App });
    expect(Object.keys(apis).sort()).toEqual([...METHODS].sort());
    for (const method of METHODS) {
      await expect(apis[method]('a', ['b'])).resolves.toEqual([method, ['a', ['b']]]);
    }
  });

  test('the update entries throw their readiness message without a binding, at the call', () => {
    const win = {};
    const apis = createApis(win);
    expect(() => apis.CheckAppUpdate()).toThrow('检查更新接口未就绪，请重启应用');
    expect(() => apis.StartAppUpdate('https://x')).toThrow('启动更新接口未就绪，请重启应用');
    win.App = { CheckAppUpdate: () => Promise.resolve('bound later') };
    expect(() => apis.StartAppUpdate('x')).toThrow('启动更新接口未就绪，请重启应用');
    return expect(apis.CheckAppUpdate()).resolves.toBe('bound later');
  });

  test('other entries fail with the platform error when the binding is missing', () => {
    expect(() => createApis({}).GetAuthStatus()).toThrow(TypeError);
  });
});

describe('state and constants', () => {
  test('state starts with the defaults and every call gives a fresh object', () => {
    const a = createAppState();
    expect(a).toMatchObject({
      files: [], queueFilter: 'all', previewPages: [], previewZoom: 1, layoutMode: 'dual',
      showDivider: true, dragFileId: null, dragDirty: false, uploadTotal: 0, uploadDone: 0,
      auth: { status: null, sessionId: '', qrUrl: '', pollingTimer: null, pollingBusy: false },
      updater: { checking: false, hasUpdate: false, percentage: 0, phase: '', progressMessage: '' },
    });
    a.files.push(1);
    expect(createAppState().files).toEqual([]);
  });

  test('constants are fixed', () => {
    expect(CONSTANTS.COMPOSE_SCALE).toBeCloseTo(1.41451, 4);
    expect(CONSTANTS.QR_SCAN_REGIONS[2]).toEqual({ left: 0, top: 0, width: 0.58, height: 0.46 });
    expect(Object.isFrozen(CONSTANTS)).toBe(true);
  });
});

