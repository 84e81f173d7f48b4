#pragma once
// The pieces the host's QR reading shares between its files: the code found in grey pixels, and the
// readers of each kind of file (qr_pdf.cpp, qr_photos.cpp). Not for use outside core/invoices.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/gray_image.h"
#include "core/invoices/qr_read.h"

class QPDF;

namespace tq::qr {

struct Found {
    std::string text;
    double dx = 0;  // from the code's top-left corner to its top-right, in the pixels read
    double dy = 0;
};

// The quarter turns clockwise that make upright a page on which a code's top edge runs (dx, dy),
// y down: a tilt under 45° rounds to the nearest quarter.
int uprightTurns(double dx, double dy);
// The first code of an invoice's shape in the pixels; other codes (a shop's) do not count.
std::optional<Found> decode(const GrayImage& image);
// The same, looking first in the top-left part where the invoice's code lies.
std::optional<Found> decodeCorner(const GrayImage& image);

QrReading readPdf(std::string_view bytes, const PdfAreaRenderer& render);
// Whether the PDF's page tree is shallow enough for qpdf to walk (it walks it recursively).
bool pageTreeWithin(QPDF& pdf);
QrReading readJpeg(std::string_view bytes);
QrReading readPng(std::string_view bytes);

}  // namespace tq::qr
