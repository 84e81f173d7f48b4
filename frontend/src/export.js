// Merged PDF and statistics workbook export (not wired yet).
export function createExportService() {
  return {
    downloadPreview: async () => {},
    exportInvoiceData: async () => {},
  };
}
