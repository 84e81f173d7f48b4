// Update prompt (not wired yet): the start-up check asks nothing.
export function createUpdaterService() {
  return {
    bootstrapUpdateCheck: async () => {},
    closeModal: () => {},
    startUpdate: async () => {},
    applyProgress: () => {},
    applyCompleted: () => {},
    applyFailed: () => {},
  };
}
