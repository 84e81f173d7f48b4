// The host's QR reading: zxing-cpp for the code itself; the readers of each kind of file are in
// qr_pdf.cpp (qpdf) and qr_photos.cpp (libjpeg-turbo, libpng).
#include "core/invoices/qr_read.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "core/invoices/qr_read_internal.h"

namespace tq {

namespace qr {

namespace {

// The first code of an invoice's shape in the pixels; other codes (a shop's) do not count.
std::optional<Found> decodePixels(const uint8_t* pixels, int width, int height, int stride) {
    if (width < 21 || height < 21) return std::nullopt;
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    hints.setTryDownscale(true);
    hints.setMaxNumberOfSymbols(4);
    try {
        const ZXing::ImageView view(pixels, width, height, ZXing::ImageFormat::Lum, stride);
        for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
            if (!result.isValid()) continue;
            std::string text = result.text();
            if (!looksLikeInvoiceCode(text)) continue;
            const auto& at = result.position();
            return Found{std::move(text), double(at.topRight().x - at.topLeft().x), double(at.topRight().y - at.topLeft().y)};
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "二维码读取失败: %s\n", e.what());
    }
    return std::nullopt;
}

}  // namespace

int uprightTurns(double dx, double dy) {
    if (dx == 0 && dy == 0) return 0;
    const int lying = int(std::lround(std::atan2(dy, dx) / (std::acos(-1.0) / 2)));
    return ((4 - lying) % 4 + 4) % 4;
}

std::optional<Found> decode(const GrayImage& image) {
    return decodePixels(image.pixels.data(), image.width, image.height, image.width);
}

// The top-left part of a picture where the invoice's code lies (the first of the page's scan regions).
std::optional<Found> decodeCorner(const GrayImage& image) {
    const int w = int(image.width * 0.42);
    const int h = int(image.height * 0.42);
    return decodePixels(image.pixels.data(), w, h, image.width);
}

}  // namespace qr

bool looksLikeInvoiceCode(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        pieces.push_back(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    const auto filled = [](std::string_view piece) { return piece.find_first_not_of(" \t\r\n") != std::string_view::npos; };
    return pieces.size() >= 6 && filled(pieces[3]) && filled(pieces[4]) && filled(pieces[5]);
}

QrReading readInvoiceQr(std::string_view bytes, QrFileKind kind, const PdfAreaRenderer& render) {
    try {
        switch (kind) {
            case QrFileKind::Pdf: return qr::readPdf(bytes, render);
            case QrFileKind::Jpeg: return qr::readJpeg(bytes);
            case QrFileKind::Png: return qr::readPng(bytes);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "二维码读取失败: %s\n", e.what());
    }
    return {};
}

}  // namespace tq
