// Full-window drop overlay while files are dragged over the window, and the shell's
// file-drop callback. Enter and leave arrive for every element crossed; the counter
// makes only the first enter and the last leave change the overlay.
function isFileDrag(event) {
  const types = event.dataTransfer ? Array.from(event.dataTransfer.types || []) : [];
  return types.includes('Files');
}

export function bindDropOverlay(ctx, win = window) {
  const { elements, services } = ctx;
  let counter = 0;

  function setAlwaysOnTop(flag) {
    const runtime = win.hostRuntime;
    if (runtime && typeof runtime.WindowSetAlwaysOnTop === 'function') {
      runtime.WindowSetAlwaysOnTop(flag);
    }
  }

  function hideOverlay() {
    counter = 0;
    elements.globalDropOverlay?.classList.add('hidden');
    setAlwaysOnTop(false);
  }

  win.addEventListener('dragenter', (event) => {
    if (!isFileDrag(event)) return;
    counter += 1;
    if (counter === 1) {
      elements.globalDropOverlay?.classList.remove('hidden');
      setAlwaysOnTop(true);
    }
  });
  win.addEventListener('dragover', (event) => {
    if (isFileDrag(event)) event.preventDefault();
  });
  win.addEventListener('dragleave', () => {
    counter -= 1;
    if (counter <= 0) hideOverlay();
  });

  const runtime = win.hostRuntime;
  if (runtime && typeof runtime.OnFileDrop === 'function') {
    runtime.OnFileDrop(async (x, y, paths) => {
      hideOverlay();
      await services.files.handleDroppedPaths(paths);
    }, false);
  }
}
