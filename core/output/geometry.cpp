#include "core/output/geometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tq::output {

// `first`, then `second`.
Matrix then(const Matrix& m1, const Matrix& m2) {
    return {m1.a * m2.a + m1.b * m2.c, m1.a * m2.b + m1.b * m2.d, m1.c * m2.a + m1.d * m2.c,
            m1.c * m2.b + m1.d * m2.d, m1.e * m2.a + m1.f * m2.c + m2.e, m1.e * m2.b + m1.f * m2.d + m2.f};
}

Rect transformed(const Rect& r, const Matrix& m) {
    const double xs[4] = {r.llx, r.urx, r.llx, r.urx};
    const double ys[4] = {r.lly, r.lly, r.ury, r.ury};
    Rect out{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
             std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    for (int i = 0; i < 4; ++i) {
        const double x = m.a * xs[i] + m.c * ys[i] + m.e;
        const double y = m.b * xs[i] + m.d * ys[i] + m.f;
        out.llx = std::min(out.llx, x);
        out.lly = std::min(out.lly, y);
        out.urx = std::max(out.urx, x);
        out.ury = std::max(out.ury, y);
    }
    return out;
}

// Numbers for content streams: fixed notation, never the user's locale.
std::string num(double v) {
    if (std::fabs(v) < 5e-7) return "0";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    if (ec != std::errc()) return "0";
    std::string s(buf, end);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

std::string cm(const Matrix& m) {
    return num(m.a) + " " + num(m.b) + " " + num(m.c) + " " + num(m.d) + " " + num(m.e) + " " + num(m.f) + " cm";
}

Matrix quarterTurns(long long turns) {
    switch (((turns % 4) + 4) % 4) {
        case 1: return kQuarterTurn;
        case 2: return {-1, 0, 0, -1, 0, 0};
        case 3: return {0, 1, -1, 0, 0, 0};
        default: return {};
    }
}

// The turn is applied first and the fit to the turned area after it, so that whatever the area's
// origin (a crop box, a page already turned by /Rotate) the turned page lands in the box.
Matrix placement(const Drawable& what, const MergedSlot& slot, double sheetHeight) {
    const Matrix turn = quarterTurns(slot.turn);
    const Rect r = transformed(what.area, turn);
    const double scale = std::min(slot.w / r.width(), slot.h / r.height());
    const double left = slot.x + (slot.w - r.width() * scale) / 2;
    const double bottom = sheetHeight - slot.y - slot.h + (slot.h - r.height() * scale) / 2;
    const Matrix fit{scale, 0, 0, scale, left - r.llx * scale, bottom - r.lly * scale};
    return then(then(what.natural, turn), fit);
}

std::optional<Rect> rectOf(QPDFObjectHandle box) {
    if (!box.isRectangle()) return std::nullopt;
    const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();  // normalised
    return Rect{r.llx, r.lly, r.urx, r.ury};
}

}  // namespace tq::output
