// Short messages in the top right corner that leave on their own timer.
export const NOTICE_DURATION_MS = 2600;
export const NOTICE_LEAVE_MS = 220;

const KINDS = ['success', 'error', 'warning', 'info'];

export function createNoticeService(ctx) {
  const { elements } = ctx;
  const timers = new Map();
  let counter = 0;

  function findNotice(host, id) {
    for (const child of host.children) {
      if (child.getAttribute('data-id') === id) return child;
    }
    return null;
  }

  function dismissNotice(id) {
    const timer = timers.get(id);
    if (timer !== undefined) {
      clearTimeout(timer);
      timers.delete(id);
    }
    const host = elements.noticeHost;
    const node = host ? findNotice(host, id) : null;
    if (!node) return;
    node.classList.add('is-leaving');
    setTimeout(() => node.remove(), NOTICE_LEAVE_MS);
  }

  function show(kind, message, duration = NOTICE_DURATION_MS) {
    let type = String(kind ?? 'info').trim();
    if (!KINDS.includes(type)) type = 'info';
    const text = String(message ?? '').trim();
    const host = elements.noticeHost;
    if (!text || !host) return;

    const id = `notice-${Date.now()}-${counter}`;
    counter += 1;
    const node = host.ownerDocument.createElement('div');
    node.className = `global-notice is-${type}`;
    node.setAttribute('data-id', id);
    node.textContent = text;
    host.appendChild(node);

    const ms = Number(duration);
    if (ms > 0) {
      timers.set(id, setTimeout(() => dismissNotice(id), ms));
    }
  }

  return {
    show,
    success: (message, duration) => show('success', message, duration),
    error: (message, duration) => show('error', message, duration),
    warning: (message, duration) => show('warning', message, duration),
    info: (message, duration) => show('info', message, duration),
  };
}
