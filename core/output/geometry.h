#pragma once
// Where things go on a sheet: PDF's matrices and rectangles, numbers for content streams, and the
// placement of a drawn page or picture in its slot.
#include <optional>
#include <string>

#include <qpdf/QPDFObjectHandle.hh>

#include "core/output/plan.h"

namespace tq::output {

// PDF's affine matrix [a b c d e f]: x' = a x + c y + e, y' = b x + d y + f.
struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// `first`, then `second`.
Matrix then(const Matrix& m1, const Matrix& m2);

// A quarter turn clockwise as seen on the page: the top edge goes to the right side.
constexpr Matrix kQuarterTurn{0, -1, 1, 0, 0, 0};

// `turns` quarter turns clockwise as seen on the page (any whole number, taken modulo 4).
Matrix quarterTurns(long long turns);

struct Rect {
    double llx = 0, lly = 0, urx = 0, ury = 0;
    double width() const { return urx - llx; }
    double height() const { return ury - lly; }
};

Rect transformed(const Rect& r, const Matrix& m);

// Numbers for content streams: fixed notation, never the user's locale.
std::string num(double v);

std::string cm(const Matrix& m);

// An XObject in the output and how it sits in its own space: `natural` takes its unit of drawing to
// the visible area `area` (for a form, its /Matrix already does that and `natural` is the identity;
// an image's unit square becomes its pixel size).
struct Drawable {
    QPDFObjectHandle xobject;
    Matrix natural;
    Rect area;
};

// The matrix that draws `what` turned by the slot's quarter turns, fitted and centred into its
// top-left-origin box.
Matrix placement(const Drawable& what, const MergedSlot& slot, double sheetHeight);

// A PDF rectangle, normalised; nothing when the object is not one.
std::optional<Rect> rectOf(QPDFObjectHandle box);

}  // namespace tq::output
