#pragma once
// Numbers, matrices, rectangles and a page's visible box as a PDF's objects give them, for the readers of core/invoices
// that walk a page's content with qpdf (the QR code's pictures, the first page's text).
#include <array>
#include <optional>
#include <vector>

#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

namespace tq::pdf {

struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// m then n (PDF's row vectors: a point is p × m × n).
Matrix then(const Matrix& m, const Matrix& n);
// A finite number, integer or real.
std::optional<double> number(QPDFObjectHandle value);
// Six numbers as a matrix.
std::optional<Matrix> matrixOf(const std::vector<QPDFObjectHandle>& numbers);
// A rectangle as [left bottom right top], however its corners are given.
std::optional<std::array<double, 4>> rectangle(QPDFObjectHandle box);
// What a viewer shows of the page, [left bottom right top] before /Rotate: the crop box as far as it
// lies on the media box, else the media box; nothing without a media box that has an area.
std::optional<std::array<double, 4>> visibleBox(QPDFPageObjectHelper& page);

}  // namespace tq::pdf
