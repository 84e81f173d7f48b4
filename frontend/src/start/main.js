// start/: the page's composition root, the one floor above every subsystem. It creates the services,
// binds the window's events to them and starts the page; nothing imports it.
//
// Page start-up. The order matters: later steps rely on what earlier ones set up.
import '../../styles.css';
import { configurePdfWorker, createDeps, prepareQrDecoding } from './deps.js';
import { CONSTANTS } from '../workspace/constants.js';
import { createAppState } from '../workspace/state.js';
import { createElements } from '../workspace/elements.js';
import { createApis } from '../bridge/apis.js';
import { createPreviewService } from '../output/preview.js';
import { createQueueService } from '../queue/queue.js';
import { createNoticeService } from '../workspace/notice.js';
import { createToolbarService } from '../workspace/toolbar.js';
import { createAuthService } from '../account/auth.js';
import { createExportService } from '../output/export.js';
import { createFilesService } from '../import/files.js';
import { createWishService } from '../account/wish.js';
import { createHistoryService } from '../history/history.js';
import { createUpdaterService } from '../account/updater.js';
import { createRenderAll } from './render-all.js';
import { setupPageScaling } from '../workspace/page-scaling.js';
import { bindWorkspaceEvents } from './workspace-events.js';
import { enhanceSelect } from '../workspace/custom-select.js';

// Starts an operation without waiting for it; each service reports its own failures,
// anything that still escapes goes to the console.
function runDetached(operation, tag) {
  try {
    Promise.resolve(operation()).catch((error) => console.warn(tag, error));
  } catch (error) {
    console.warn(tag, error);
  }
}

function startWorkspace() {
  configurePdfWorker();
  prepareQrDecoding();

  const services = {};
  const ctx = {
    state: createAppState(),
    elements: createElements(document),
    constants: CONSTANTS,
    apis: createApis(window),
    deps: createDeps(),
    services,
  };

  services.preview = createPreviewService(ctx);
  services.queue = createQueueService(ctx);
  services.toolbar = createToolbarService(ctx);
  services.notice = createNoticeService(ctx);
  services.auth = createAuthService(ctx);
  services.export = createExportService(ctx);
  services.files = createFilesService(ctx);
  services.wish = createWishService(ctx);
  services.history = createHistoryService(ctx);
  services.updater = createUpdaterService(ctx);
  services.renderAll = createRenderAll(ctx);

  setupPageScaling(window);
  bindWorkspaceEvents(ctx, window);
  enhanceSelect(document.getElementById('sort-field'));
  enhanceSelect(document.getElementById('layout-select'));

  services.renderAll();

  runDetached(() => services.auth.bootstrapAuth(), '[登录状态检查失败]');
  runDetached(() => services.updater.bootstrapUpdateCheck(), '检查更新失败');

  setTimeout(() => window.dispatchEvent(new Event('resize')), 0);
  return ctx;
}

// Kept reachable for diagnostics and the end-to-end tests, which drive the page state.
window.tqWorkspace = startWorkspace();
