#pragma once
// Reading an invoice's QR code in the host, from the bytes it holds, before the page sees the file:
// a PDF's own QR picture where it has one (the platform's invoices carry the code as one image on
// the first page), else the top-left area drawn, else the whole first page; a photo decoded at a
// half or a quarter of its size first. What this cannot read the page reads with its own decoders.
#include <string>
#include <string_view>
#include <vector>

#include "core/base/gray_image.h"

class QPDF;

namespace tq {

struct PageSize {
    double width = 0;   // points for a PDF page as a viewer shows it, pixels for a picture
    double height = 0;
};

struct QrReading {
    // Every page's size; empty when the host could not read the file's pages.
    std::vector<PageSize> pages;
    // The invoice's code as read, empty when none was found.
    std::string text;
    // Quarter turns clockwise (0–3) that set the first page upright, from how its code lies.
    int turns = 0;
    // Which look read it ("pdf image", "pdf area", "pdf area ×2", "pdf page", "picture 1/2",
    // "picture"): for diagnosis only.
    std::string pass;
};

enum class QrFileKind { Pdf, Jpeg, Png };

// Reads the file's pages and its first page's code. `render` draws a PDF's area where the page has
// no readable QR picture (may be empty: then only pictures are read). Never throws.
QrReading readInvoiceQr(std::string_view bytes, QrFileKind kind, const PdfAreaRenderer& render);

// Whether a PDF's page tree is shallow enough for qpdf to walk (it walks it recursively, and a
// hostile file nests it thousands deep): check before asking qpdf for pages.
bool pdfPageTreeWithin(QPDF& pdf);

// Whether a code's text has the shape of an invoice's ("01,type,code,number,amount,date,..."):
// a shop's code on the same page does not end the search.
bool looksLikeInvoiceCode(std::string_view text);

}  // namespace tq
