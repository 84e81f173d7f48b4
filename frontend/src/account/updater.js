// Update prompt: asks the host once at start-up whether a newer version is offered, shows the
// offer, starts the host's update and mirrors its progress events until the restart.
import { errorText } from '../workspace/utils.js';

export const DEFAULT_UPDATE_MESSAGE = '发现新版本，建议立即更新';
export const EMPTY_CHANGELOG_TEXT = '暂无更新说明';

function clampPercentage(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

// "42% · 正在下载新版本": the percentage rounded (halves upward), a middle dot between.
export function formatUpdateProgress(percentage, text) {
  return `${Math.round(percentage)}% · ${text}`;
}

export function createUpdaterService(ctx) {
  const { state, elements, apis } = ctx;
  const updater = state.updater;

  function showProgress(percentage, text) {
    const modal = elements.updateModal;
    if (!modal) return;
    const rounded = Math.round(percentage);
    modal.classList.remove('hidden');
    elements.updateProgressWrap?.classList.remove('hidden');
    if (elements.updateProgressText) {
      elements.updateProgressText.textContent = formatUpdateProgress(percentage, text);
    }
    if (elements.updateProgressBarInner) {
      elements.updateProgressBarInner.style.width = `${rounded}%`;
    }
  }

  function openModal() {
    const modal = elements.updateModal;
    if (!modal) return;
    if (elements.updateTitle) {
      elements.updateTitle.textContent = updater.forceUpdate ? '发现新版本（必须更新）' : '发现新版本';
    }
    if (elements.updateVersion) elements.updateVersion.textContent = updater.latestVersion || '--';
    if (elements.updateMessage) elements.updateMessage.textContent = updater.message || DEFAULT_UPDATE_MESSAGE;
    if (elements.updateChangelog) elements.updateChangelog.textContent = updater.changelog || EMPTY_CHANGELOG_TEXT;
    elements.updateLaterButton?.classList.toggle('hidden', Boolean(updater.forceUpdate));
    elements.updateProgressWrap?.classList.add('hidden');
    modal.classList.remove('hidden');
  }

  async function bootstrapUpdateCheck() {
    updater.checking = true;
    try {
      const result = await apis.CheckAppUpdate();
      if (!result || result.hasUpdate !== true) return;
      updater.hasUpdate = true;
      updater.forceUpdate = Boolean(result.forceUpdate);
      updater.latestVersion = String(result.latestVersion ?? '');
      updater.changelog = String(result.changelog ?? '');
      updater.downloadUrl = String(result.downloadUrl ?? '');
      updater.message = String(result.message ?? '') || DEFAULT_UPDATE_MESSAGE;
      openModal();
    } catch (error) {
      console.warn('检查更新失败', error);
    } finally {
      updater.checking = false;
    }
  }

  // A forced update has no way out of the dialog.
  function closeModal() {
    if (updater.forceUpdate) return;
    elements.updateModal?.classList.add('hidden');
  }

  async function startUpdate() {
    if (!updater.downloadUrl) return;
    // One update at a time; the host refuses a second one as well.
    if (updater.updating) return;
    updater.updating = true;
    updater.completed = false;
    showProgress(3, '正在准备更新');
    try {
      await apis.StartAppUpdate(updater.downloadUrl);
    } catch (error) {
      updater.updating = false;
      showProgress(updater.percentage || 0, errorText(error) || '启动更新失败');
    }
  }

  function applyProgress(data = {}) {
    const event = data ?? {};
    updater.percentage = clampPercentage(event.percentage ?? 0);
    updater.progressMessage = event.message ?? '正在更新';
    updater.phase = event.phase == null ? '' : String(event.phase);
    showProgress(updater.percentage, updater.progressMessage);
  }

  function applyCompleted(data = {}) {
    const event = data ?? {};
    updater.completed = true;
    updater.updating = false;
    showProgress(100, event.message ?? '更新完成，请重启应用');
  }

  function applyFailed(data = {}) {
    const event = data ?? {};
    updater.updating = false;
    showProgress(updater.percentage || 0, event.message ?? '更新失败，请稍后重试');
  }

  return { bootstrapUpdateCheck, closeModal, startUpdate, applyProgress, applyCompleted, applyFailed };
}
