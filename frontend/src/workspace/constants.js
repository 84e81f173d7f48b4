// Fixed settings of the workspace page. Nothing writes to this object after start-up.
export const CONSTANTS = Object.freeze({
  PREVIEW_MIN_ZOOM: 0.5,
  PREVIEW_MAX_ZOOM: 2.5,
  QR_SCAN_REGIONS: Object.freeze([
    Object.freeze({ left: 0, top: 0, width: 0.42, height: 0.42 }),
    Object.freeze({ left: 0, top: 0, width: 0.5, height: 0.5 }),
    Object.freeze({ left: 0, top: 0, width: 0.58, height: 0.46 }),
  ]),
  COMPOSE_PAGE_WIDTH: 3508,
  COMPOSE_PAGE_HEIGHT: 4961,
  COMPOSE_LANDSCAPE_PAGE_WIDTH: 4961,
  COMPOSE_LANDSCAPE_PAGE_HEIGHT: 3508,
  COMPOSE_SCALE: 3508 / 2480,
  AUTH_QR_PLACEHOLDER_SRC: 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7',
  AUTH_CACHE_KEY: 'tqmv.auth.authorized',
  AUTH_CACHED_CLASS: 'auth-cached',
});

// Design size of the workspace; the page is scaled down to fit smaller windows.
export const DESIGN_WIDTH = 1440;
export const DESIGN_HEIGHT = 994;

// Where the renderer finds its packed CMaps and standard fonts (copied there by the build).
export const PDF_CMAP_URL = '/pdfjs/cmaps/';
export const PDF_STANDARD_FONT_URL = '/pdfjs/standard_fonts/';
