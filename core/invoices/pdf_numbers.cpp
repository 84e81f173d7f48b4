/*
 * Turns qpdf objects into plain doubles, with an empty optional for whatever does not fit.
 * matrixOf and rectangle pass each entry through number, so one bad entry rejects the whole value;
 * visibleBox builds on rectangle.
 */
#include "core/invoices/pdf_numbers.h"

#include <algorithm>
#include <cmath>

namespace tq::pdf {

Matrix then(const Matrix& m, const Matrix& n) {
    // Order matters: doubling, then moving by 10 gives e = 0 * 1 + 0 * 0 + 10 = 10; the reverse
    // gives 10 * 2 = 20.
    return {m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d, m.c * n.a + m.d * n.c,
            m.c * n.b + m.d * n.d, m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

std::optional<double> number(QPDFObjectHandle value) {
    double v = 0;
    if (!value.getValueAsNumber(v) || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<Matrix> matrixOf(const std::vector<QPDFObjectHandle>& numbers) {
    if (numbers.size() != 6) return std::nullopt;
    double v[6];
    for (size_t i = 0; i < 6; ++i) {
        std::optional<double> n = number(numbers[i]);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    return Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

std::optional<std::array<double, 4>> rectangle(QPDFObjectHandle box) {
    if (!box.isArray() || box.getArrayNItems() != 4) return std::nullopt;
    std::array<double, 4> r{};
    for (int i = 0; i < 4; ++i) {
        std::optional<double> v = number(box.getArrayItem(i));
        if (!v) return std::nullopt;
        r[size_t(i)] = *v;
    }
    // Sorted per axis: [200 300 0 0] becomes [0 0 200 300].
    return std::array<double, 4>{std::min(r[0], r[2]), std::min(r[1], r[3]), std::max(r[0], r[2]), std::max(r[1], r[3])};
}

std::optional<std::array<double, 4>> visibleBox(QPDFPageObjectHelper& page) {
    // Inherited boxes count too; false avoids copying a shared one, as it is only read.
    std::optional<std::array<double, 4>> media = rectangle(page.getAttribute("/MediaBox", false));
    if (!media || (*media)[2] <= (*media)[0] || (*media)[3] <= (*media)[1]) return std::nullopt;
    std::array<double, 4> view = *media;
    if (std::optional<std::array<double, 4>> crop = rectangle(page.getAttribute("/CropBox", false))) {
        const std::array<double, 4> both{std::max(view[0], (*crop)[0]), std::max(view[1], (*crop)[1]),
                                         std::min(view[2], (*crop)[2]), std::min(view[3], (*crop)[3])};
        // A crop box beside the media box is ignored: [0 0 100 100] with [200 0 300 100] gives
        // left 200, right 100.
        if (both[2] > both[0] && both[3] > both[1]) view = both;
    }
    return view;
}

}  // namespace tq::pdf
