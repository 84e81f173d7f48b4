// Redraws every workspace region from the state.
export function createRenderAll(ctx) {
  const { services } = ctx;
  return function renderAll() {
    services.queue.renderSummary();
    services.queue.renderQueue();
    services.preview.renderPreview();
    services.toolbar.renderToolbarState();
    services.toolbar.renderUploadState();
  };
}
