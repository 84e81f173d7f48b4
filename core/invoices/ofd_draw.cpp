// OFD page objects as PDF content operators, in OFD units: the page's one transform to points (and
// y up) is written where the page is made. Paths, text, images, composite units and page blocks;
// draw parameters inherited from layer to block to object; clips, transforms and alpha.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "core/invoices/ofd_internal.h"

namespace tq::ofd {

namespace {

// Only a single ASCII letter counts as a command. pathOperators uses this both to switch command
// and to stop a number run before it swallows the next command.
bool isCommand(std::string_view t) {
    return t.size() == 1 && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'));
}

std::string point(Point p) { return pdfNumber(p.x) + ' ' + pdfNumber(p.y); }

// An elliptical arc from `from` as cubic Béziers (the centre form worked out from the end points).
void arcTo(std::string& out, const Matrix& m, Point from, double rx, double ry, double angle, bool large, bool sweep, Point to) {
    rx = std::fabs(rx), ry = std::fabs(ry);
    if ((from.x == to.x && from.y == to.y)) return;
    if (rx < 1e-9 || ry < 1e-9) {
        out += point(m.apply(to)) + " l\n";
        return;
    }
    const double phi = angle * std::numbers::pi / 180, cs = std::cos(phi), sn = std::sin(phi);
    const double dx = (from.x - to.x) / 2, dy = (from.y - to.y) / 2;
    // Half the chord, turned into the ellipse's own axes. From here to the centre, the tilt is out
    // of the way.
    const double x1 = cs * dx + sn * dy, y1 = -sn * dx + cs * dy;
    const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
    // Radii too small to span the two end points are enlarged together until they just do. With rx
    // = ry = 5 and ends 20 apart, lambda is 100 / 25 = 4, so both radii double to 10 and the
    // centre falls midway.
    if (lambda > 1) rx *= std::sqrt(lambda), ry *= std::sqrt(lambda);
    const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    // The max keeps rounding from putting a slightly negative number under the root when the ends
    // lie exactly a diameter apart.
    double coef = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
    // Two ellipses of this size pass through both points. The sign picks the centre that agrees
    // with the large and sweep flags.
    if (large == sweep) coef = -coef;
    const double cx1 = coef * rx * y1 / ry, cy1 = -coef * ry * x1 / rx;
    const double cx = cs * cx1 - sn * cy1 + (from.x + to.x) / 2, cy = sn * cx1 + cs * cy1 + (from.y + to.y) / 2;
    // Signed angle from one vector to another, between -π and π. The sweep corrections below add
    // or take a full turn when its sign disagrees with the wanted direction.
    const auto angleOf = [](double ux, double uy, double vx, double vy) {
        return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    const double theta = angleOf(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
    double delta = angleOf((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
    if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
    if (sweep && delta < 0) delta += 2 * std::numbers::pi;
    // At most a quarter turn for each Bézier, to keep the curve close to the ellipse. The 1e-9
    // stops rounding from making an exact quarter turn into two segments; a half turn gives 2, and
    // a full turn is held to 4.
    const int segments = std::clamp(int(std::ceil(std::fabs(delta) / (std::numbers::pi / 2) - 1e-9)), 1, 4);
    // Control arm length for the step, about 0.552 for a quarter turn. It carries the sign of
    // delta, so an arc running backwards gets its arms on the right side without a separate case.
    const double step = delta / segments, k = 4.0 / 3.0 * std::tan(step / 4);
    const auto onEllipse = [&](double t) {
        return Point{cx + rx * std::cos(t) * cs - ry * std::sin(t) * sn, cy + rx * std::cos(t) * sn + ry * std::sin(t) * cs};
    };
    const auto derivative = [&](double t) {
        return Point{-rx * std::sin(t) * cs - ry * std::cos(t) * sn, -rx * std::sin(t) * sn + ry * std::cos(t) * cs};
    };
    for (int i = 0; i < segments; ++i) {
        const double t0 = theta + i * step, t1 = t0 + step;
        // The last segment ends on `to` itself, not on a computed point, so that rounding leaves
        // no gap before whatever follows.
        const Point p0 = onEllipse(t0), p1 = i + 1 == segments ? to : onEllipse(t1);
        const Point d0 = derivative(t0), d1 = derivative(t1);
        out += point(m.apply({p0.x + k * d0.x, p0.y + k * d0.y})) + ' ' + point(m.apply({p1.x - k * d1.x, p1.y - k * d1.y})) + ' ' +
               point(m.apply(p1)) + " c\n";
    }
}

// Code points of UTF-8 text; a broken sequence gives U+FFFD for its first byte.
std::vector<uint32_t> codePoints(std::string_view s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = s[i];
        // Number of continuation bytes the lead byte announces, or -1 for a byte that cannot start
        // a sequence.
        const int more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // The shift leaves just the lead byte's payload bits: 5, 4 or 3 of them for one, two or
        // three continuation bytes. E4 B8 AD starts as 4, becomes 0x138 and ends as 0x4E2D.
        uint32_t cp = more <= 0 ? c : c & (0x3f >> more);
        bool ok = more >= 0 && i + more < s.size();
        for (int k = 1; ok && k <= more; ++k) {
            const unsigned char next = s[i + k];
            if ((next & 0xc0) != 0x80) ok = false;
            else cp = (cp << 6) | (next & 0x3f);
        }
        out.push_back(ok ? cp : 0xfffd);
        // After a broken sequence only one byte is skipped, so a good character right behind it is
        // still read.
        i += ok ? more + 1 : 1;
    }
    return out;
}

// DeltaX / DeltaY: numbers, "g N v" repeating v N times. No more than `limit` values are kept.
std::vector<double> deltas(std::string_view text, size_t limit) {
    std::vector<double> out;
    const std::vector<std::string_view> t = tokens(text);
    for (size_t i = 0; i < t.size() && out.size() < limit; ++i) {
        if (t[i] == "g" && i + 2 < t.size()) {
            const double count = number(t[i + 1]);
            const double v = number(t[i + 2]);
            for (double k = 0; k < count && out.size() < limit; ++k) out.push_back(v);
            i += 2;
        } else {
            out.push_back(number(t[i]));
        }
    }
    return out;
}

}  // namespace

// Reads the path as a stream of tokens in which a command stays in force until another replaces
// it, so "L 1 1 2 2" draws two lines. Input that does not fit is stepped over, not reported, and a
// path with nothing usable comes back empty, which callers take as nothing to draw or clip.
std::string pathOperators(std::string_view data, const Matrix& m) {
    std::string out;
    const std::vector<std::string_view> t = tokens(data);
    Point cur, start;
    char command = 0;
    bool open = false;
    size_t i = 0;
    // All or nothing: unless `n` numbers follow with no command among them, nothing is consumed
    // and `i` stays where it was.
    const auto take = [&](int n, double* v) {
        if (i + n > t.size()) return false;
        for (int k = 0; k < n; ++k)
            if (isCommand(t[i + k])) return false;
        for (int k = 0; k < n; ++k) v[k] = number(t[i + k]);
        i += n;
        return true;
    };
    while (i < t.size()) {
        if (isCommand(t[i])) {
            command = t[i][0];
            ++i;
            if (command == 'C' || command == 'Z' || command == 'c' || command == 'z') {
                if (open) out += "h\n";
                // PDF also returns to the subpath's start after "h", so `open` stays set and a
                // following line may continue from there. Clearing the command means that bare
                // numbers after a close are dropped.
                cur = start;
                command = 0;
            }
            continue;
        }
        // Seven is the longest operand list here, that of an arc.
        double v[7];
        bool ok = true;
        switch (command) {
            case 'S': case 'M':
                if ((ok = take(2, v))) {
                    cur = start = {v[0], v[1]};
                    out += point(m.apply(cur)) + " m\n";
                    open = true;
                }
                break;
            case 'L':
                if ((ok = take(2, v))) {
                    cur = {v[0], v[1]};
                    // A line with no current point has nowhere to start from, so its end point
                    // opens a subpath instead.
                    out += point(m.apply(cur)) + (open ? " l\n" : " m\n");
                    if (!open) start = cur;
                    open = true;
                }
                break;
            case 'Q':
                // With no current point the curve's numbers are still consumed but nothing is
                // drawn, so reading stays in step with the data. The same holds for the cubic and
                // the arc.
                if ((ok = take(4, v)) && open) {
                    const Point q{v[0], v[1]}, p{v[2], v[3]};
                    // PDF has only cubic curves, so the quadratic is raised: each control point
                    // lies two thirds of the way from an end to `q`. From (0,0) through (3,3) to
                    // (6,0) this gives (2,2) and (4,2).
                    const Point c1{cur.x + 2.0 / 3 * (q.x - cur.x), cur.y + 2.0 / 3 * (q.y - cur.y)};
                    const Point c2{p.x + 2.0 / 3 * (q.x - p.x), p.y + 2.0 / 3 * (q.y - p.y)};
                    out += point(m.apply(c1)) + ' ' + point(m.apply(c2)) + ' ' + point(m.apply(p)) + " c\n";
                    cur = p;
                }
                break;
            case 'B':
                if ((ok = take(6, v)) && open) {
                    out += point(m.apply({v[0], v[1]})) + ' ' + point(m.apply({v[2], v[3]})) + ' ' + point(m.apply({v[4], v[5]})) + " c\n";
                    cur = {v[4], v[5]};
                }
                break;
            case 'A':
                if ((ok = take(7, v)) && open) {
                    const Point to{v[5], v[6]};
                    arcTo(out, m, cur, v[0], v[1], v[2], v[3] != 0, v[4] != 0, to);
                    cur = to;
                }
                break;
            default: ok = false;
        }
        // This step also guarantees that the loop ends, since a failed take moves nothing. In "L 5
        // M 1 2" the 5 is skipped and the M is then read as usual.
        if (!ok) ++i;  // a stray number, or a command missing its numbers
    }
    return out;
}

// What an object draws with: inherited from its layer or block, overridden by its draw parameter
// and then by its own attributes. Unset, a path is not filled (OFD's default fill is transparent)
// and is stroked in black, 0.353 mm wide; text is filled in black.
struct ObjectDrawer::State {
    // Empty is a value of its own, not black: drawPath leaves out the fill when it finds no
    // colour, while text and strokes fall back to black.
    std::optional<Colour> fillColour, strokeColour;
    double lineWidth = 0.353;
    // Kept as the operands of PDF's "j" and "J", so drawPath writes them as they are.
    int join = 0, cap = 0;
    double miterLimit = 4.234;
    std::vector<double> dash;
    double dashOffset = 0;
};

ObjectDrawer::ObjectDrawer(QPDF& pdf, PdfFonts& fonts, const Package& package, const Resources& resources, Spending& spending)
    : pdf_(pdf), fonts_(fonts), package_(package), res_(resources), spend_(spending), document_(fonts.nextDocument()) {}

ObjectDrawer::~ObjectDrawer() = default;

namespace {

using State = ObjectDrawer::State;
using Colour = ObjectDrawer::Colour;

// Gives the colour as ready PDF operators, one for filling and one for stroking. Without a value,
// or with too few components for its colour space, it gives nothing, and applyLineAttributes then
// leaves the inherited colour in place.
std::optional<Colour> readColour(const pugi::xml_node& node, const Resources& res) {
    pugi::xml_node withValue = node;
    if (!node.attribute("Value")) {
        // A shading: its first colour stands for it.
        withValue = node.find_node([](const pugi::xml_node& n) { return bool(n.attribute("Value")); });
        if (!withValue) return std::nullopt;
    }
    // RGB stands when no colour space is named or the named one is not among the resources.
    std::string space = "RGB";
    if (const pugi::xml_attribute cs = node.attribute("ColorSpace")) {
        auto it = res.colourSpaces.find(cs.value());
        if (it != res.colourSpaces.end()) space = it->second;
    }
    std::vector<double> v;
    for (std::string_view t : tokens(withValue.attribute("Value").value())) {
        if (!t.empty() && t[0] == '#') {
            // Hexadecimal component: "#ff" gives 15 * 16 + 15 = 255, and a larger value is held to
            // 255.
            unsigned value = 0;
            for (char c : t.substr(1)) value = value * 16 + unsigned(c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0');
            v.push_back(std::min(value, 255u));
        } else {
            v.push_back(number(t));
        }
    }
    for (char& c : space) c = char(std::toupper(static_cast<unsigned char>(c)));
    // Any space other than GRAY and CMYK is taken as having three components. Components beyond
    // the count needed are ignored.
    const size_t n = space == "GRAY" ? 1 : space == "CMYK" ? 4 : 3;
    if (v.size() < n) return std::nullopt;
    std::string values;
    for (size_t k = 0; k < n; ++k) values += pdfNumber(std::clamp(v[k] / 255.0, 0.0, 1.0)) + ' ';
    Colour c;
    c.fill = values + (n == 1 ? "g" : n == 4 ? "k" : "rg") + '\n';
    c.stroke = values + (n == 1 ? "G" : n == 4 ? "K" : "RG") + '\n';
    if (const pugi::xml_attribute a = node.attribute("Alpha")) c.alpha = int(clampedInt(number(a.value(), 255), 0, 255));
    return c;
}

// The fallback serves only a missing attribute. One that is present but neither "true" nor "1" is
// false, even where the fallback is true.
bool flag(const pugi::xml_node& n, const char* name, bool fallback) {
    const pugi::xml_attribute a = n.attribute(name);
    if (!a) return fallback;
    const std::string_view v = a.value();
    return v == "true" || v == "1";
}

}  // namespace

// Colours are read once per element: a draw parameter named by many objects is not searched again.
const std::optional<Colour>& ObjectDrawer::colourOf(const pugi::xml_node& node) {
    // The key is the element's address in the parsed XML, so that XML must stay loaded and
    // unaltered while this drawer works. Missing elements share the null key, whose entry stays
    // empty.
    auto [it, fresh] = colours_.try_emplace(node.internal_object());
    if (fresh && node) it->second = readColour(node, res_);
    return it->second;
}

// Changes only what the element actually states, so calling it for the ancestor first and the
// object last gives the inheritance. The order of the calls is what decides which value wins.
void ObjectDrawer::applyLineAttributes(State& s, const pugi::xml_node& n) {
    if (n.attribute("LineWidth")) s.lineWidth = std::max(0.0, number(n.attribute("LineWidth").value(), s.lineWidth));
    if (n.attribute("Join")) {
        const std::string_view j = n.attribute("Join").value();
        // A join that is stated but not recognised becomes a miter; it does not keep the inherited
        // one. Caps work likewise and become butt.
        s.join = j == "Round" ? 1 : j == "Bevel" ? 2 : 0;
    }
    if (n.attribute("Cap")) {
        const std::string_view c = n.attribute("Cap").value();
        s.cap = c == "Round" ? 1 : c == "Square" ? 2 : 0;
    }
    // A miter is never shorter than the line is wide, so a limit below 1 would have no meaning.
    if (n.attribute("MiterLimit")) s.miterLimit = std::max(1.0, number(n.attribute("MiterLimit").value(), s.miterLimit));
    if (n.attribute("DashOffset")) s.dashOffset = number(n.attribute("DashOffset").value());
    if (n.attribute("DashPattern")) {
        s.dash = numbers(n.attribute("DashPattern").value());
        // The pattern is written out again for each stroked path that uses it, so its length is
        // bounded here.
        if (s.dash.size() > 64) s.dash.resize(64);
    }
    if (const auto& c = colourOf(child(n, "FillColor"))) s.fillColour = c;
    if (const auto& c = colourOf(child(n, "StrokeColor"))) s.strokeColour = c;
}

void ObjectDrawer::applyDrawParam(State& s, const std::string& id, int depth) {
    auto it = res_.drawParams.find(id);
    // The depth test ends chains of draw parameters that refer back to one another. Whatever lies
    // beyond it is left out, without failing the document.
    if (id.empty() || it == res_.drawParams.end() || depth > 16) return;
    spend_.elements();
    // The parent goes first so that the child's own attributes override it: with LineWidth 1 in
    // the parent and 0.5 in the child, 0.5 remains.
    if (const pugi::xml_attribute parent = it->second.attribute("Relative")) applyDrawParam(s, parent.value(), depth + 1);
    applyLineAttributes(s, it->second);
}

// Entry point for a whole layer: starts from the default state, adds the draw parameter named by
// `withDrawParam` if that node exists, and hands over to the other overload.
void ObjectDrawer::drawChildren(Canvas& canvas, const pugi::xml_node& parent, const pugi::xml_node& withDrawParam, int depth) {
    State state;
    if (withDrawParam) applyDrawParam(state, withDrawParam.attribute("DrawParam").value(), 0);
    drawChildren(canvas, parent, state, depth);
}

void ObjectDrawer::drawChildren(Canvas& canvas, const pugi::xml_node& parent, const State& base, int depth) {
    // Blocks and composite units each add a level. A unit whose content refers back to itself
    // would otherwise recurse without end; here the whole conversion fails instead.
    if (depth > kMaxNesting) fail("不支持的OFD内容：页面对象嵌套过深");
    for (pugi::xml_node object = parent.first_child(); object; object = object.next_sibling()) {
        // Charged before the type is looked at, so comments and stray text between objects count
        // against the budget too.
        spend_.elements();
        if (object.type() != pugi::node_element) continue;
        drawObject(canvas, object, base, depth);
    }
}

// Each drawn object is wrapped in q and Q, so its transform, clip, colours and alpha end with it.
// Blocks get no wrapping: they only alter the state passed down. Unlike drawChildren, `state` is a
// copy here, so siblings do not affect one another.
void ObjectDrawer::drawObject(Canvas& canvas, const pugi::xml_node& object, const State& inherited, int depth) {
    const std::string_view kind = localName(object);
    if (kind == "PageBlock") {
        // A block passes on what its layer gave, narrowed by its own draw parameter.
        State state = inherited;
        applyDrawParam(state, object.attribute("DrawParam").value(), 0);
        drawChildren(canvas, object, state, depth + 1);
        return;
    }
    // Other elements (actions, shadings on their own, a producer's own) are passed over unsaid: a
    // document may hold any number of them.
    if (kind != "PathObject" && kind != "TextObject" && kind != "ImageObject" && kind != "CompositeObject") return;
    if (!flag(object, "Visible", true)) return;
    const size_t before = canvas.ops.size();
    State state = inherited;
    applyDrawParam(state, object.attribute("DrawParam").value(), 0);
    // After the draw parameter, so that the object's own attributes win over it.
    applyLineAttributes(state, object);
    const Box at = boxOf(object.attribute("Boundary").value()).value_or(Box{});
    // The order matters: clips are given in boundary space, so they must come after this move and
    // before the object's own CTM. An object without a readable boundary is drawn from the origin.
    canvas.ops += "q\n" + Matrix::translate(at.x, at.y).cm();
    applyClips(canvas, object);
    std::optional<Matrix> ctm = matrixAttr(object, "CTM");
    // drawImage fills a unit square, so without a CTM the square is stretched to the boundary: a
    // 40 by 20 box gives a scale of 40 and 20.
    if (kind == "ImageObject" && !ctm) ctm = Matrix{at.w, 0, 0, at.h, 0, 0};
    if (ctm) canvas.ops += ctm->cm();
    const int alpha = int(clampedInt(number(object.attribute("Alpha").value(), 255), 0, 255));
    // The object's alpha and the colour's multiply: 128 and 128 give 128 * 128 / 255 = 64. The
    // extra graphics state is written only when something is not fully opaque.
    const int fillAlpha = alpha * (state.fillColour ? state.fillColour->alpha : 255) / 255;
    const int strokeAlpha = alpha * (state.strokeColour ? state.strokeColour->alpha : 255) / 255;
    if (fillAlpha != 255 || strokeAlpha != 255) canvas.ops += alphaState(canvas, fillAlpha, strokeAlpha) + " gs\n";
    if (kind == "PathObject") drawPath(canvas, object, state);
    else if (kind == "TextObject") drawText(canvas, object, state);
    else if (kind == "ImageObject") drawImage(canvas, object);
    else drawComposite(canvas, object, state, depth);
    canvas.ops += "Q\n";
    // Text and composites are charged as they go; this object's own wrapping and drawing here.
    if (kind == "PathObject" || kind == "ImageObject") spend_.output(canvas.ops.size() - before);
    else spend_.output(32);
}

// One PDF object is made for each pair of alphas and reused after that. It is still entered in the
// canvas on every call, because each canvas keeps its own list of the states its operators name.
// The object number keeps the names distinct.
std::string ObjectDrawer::alphaState(Canvas& canvas, int fillAlpha, int strokeAlpha) {
    QPDFObjectHandle& gs = alphaStates_[{fillAlpha, strokeAlpha}];
    if (!gs.isInitialized()) {
        gs = pdf_.makeIndirectObject(QPDFObjectHandle::newDictionary());
        gs.replaceKey("/Type", QPDFObjectHandle::newName("/ExtGState"));
        gs.replaceKey("/ca", QPDFObjectHandle::newReal(fillAlpha / 255.0, 4));
        gs.replaceKey("/CA", QPDFObjectHandle::newReal(strokeAlpha / 255.0, 4));
    }
    const std::string name = "/GS" + std::to_string(gs.getObjectID());
    canvas.states[name] = gs;
    return name;
}

// Each Clip narrows what the object draws; the areas of one Clip add up. Areas are written in the
// object's boundary space, each with its own transform.
void ObjectDrawer::applyClips(Canvas& canvas, const pugi::xml_node& object) {
    for (const pugi::xml_node& clip : children(child(object, "Clips"), "Clip")) {
        std::string path;
        for (const pugi::xml_node& area : children(clip, "Area")) {
            const Matrix areaCtm = matrixAttr(area, "CTM").value_or(Matrix{});
            if (const pugi::xml_node p = child(area, "Path")) {
                const Box b = boxOf(p.attribute("Boundary").value()).value_or(Box{});
                // Applied in reading order: the path's own CTM, the shift to its boundary, then
                // the area's CTM. With a boundary at (10,20) and no CTMs, the point (1,2) lands on
                // (11,22).
                const Matrix m = matrixAttr(p, "CTM").value_or(Matrix{}).then(Matrix::translate(b.x, b.y)).then(areaCtm);
                path += pathOperators(textOf(child(p, "AbbreviatedData")), m);
            } else if (const pugi::xml_node t = child(area, "Text")) {
                const Box b = boxOf(t.attribute("Boundary").value()).value_or(Box{});
                const Matrix m = areaCtm;
                // Text clips by its boundary rectangle, not by the glyph shapes. All four corners
                // are transformed, so a rotating CTM gives a turned quadrilateral and not an
                // upright box.
                const Point corners[4] = {m.apply({b.x, b.y}), m.apply({b.x + b.w, b.y}), m.apply({b.x + b.w, b.y + b.h}), m.apply({b.x, b.y + b.h})};
                path += point(corners[0]) + " m " + point(corners[1]) + " l " + point(corners[2]) + " l " + point(corners[3]) + " l h\n";
            }
        }
        // "W" intersects with the clip already in force, which is why successive Clips narrow,
        // while areas gathered in one path add up. A Clip that yields no path is left out and so
        // hides nothing.
        if (!path.empty()) canvas.ops += path + "W n\n";
    }
}

void ObjectDrawer::drawPath(Canvas& canvas, const pugi::xml_node& object, const State& state) {
    // Filled without a colour is filled with nothing.
    const bool stroke = flag(object, "Stroke", true), fill = flag(object, "Fill", false) && state.fillColour;
    if (!stroke && !fill) return;
    const std::string path = pathOperators(textOf(child(object, "AbbreviatedData")), Matrix{});
    if (path.empty()) return;
    spend_.objects();
    std::string& ops = canvas.ops;
    if (fill) ops += state.fillColour->fill;
    if (stroke) {
        ops += state.strokeColour ? state.strokeColour->stroke : "0 G\n";
        ops += pdfNumber(state.lineWidth) + " w " + std::to_string(state.join) + " j " + std::to_string(state.cap) + " J " +
               pdfNumber(state.miterLimit) + " M\n";
        // Without a pattern nothing needs to be written: lines start out solid, and the enclosing
        // Q removes an earlier object's dashes.
        if (!state.dash.empty()) {
            ops += '[';
            for (double d : state.dash) ops += pdfNumber(std::max(0.0, d)) + ' ';
            ops += "] " + pdfNumber(state.dashOffset) + " d\n";
        }
    }
    // Colour and line settings have to be written before this point, since PDF allows none between
    // building a path and painting it.
    ops += path;
    ++painted_;
    const bool evenOdd = std::string_view(object.attribute("Rule").value()) == "Even-Odd";
    ops += fill && stroke ? (evenOdd ? "B*\n" : "B\n") : fill ? (evenOdd ? "f*\n" : "f\n") : "S\n";
}

// Works in three stages: gather the glyph transforms, settle which characters each TextCode really
// holds, then place the characters one by one. Both the transforms and the last loop count
// characters across all TextCodes of the object, so the two counts must agree.
void ObjectDrawer::drawText(Canvas& canvas, const pugi::xml_node& object, const State& state) {
    const double size = number(object.attribute("Size").value());
    // Written as a negated comparison so that a size that is not a number is refused too.
    if (!(size > 0) || size > 10000) return;
    const double hScale = std::clamp(number(object.attribute("HScale").value(), 1), 0.01, 100.0);
    const bool fill = flag(object, "Fill", true), stroke = flag(object, "Stroke", false);
    const std::string fontId = object.attribute("Font").value();
    const FontResource* font = nullptr;
    if (auto it = res_.fonts.find(fontId); it != res_.fonts.end()) font = &it->second;
    const TrueType* face = nullptr;
    if (font && !font->file.empty()) {
        // The entry stays even when the font cannot be read, so a bad file is parsed and reported
        // once and not for every text object that uses it.
        auto [it, fresh] = faces_.try_emplace(font->file);
        if (fresh) {
            if (const std::string* bytes = package_.find(font->file))
                if (std::optional<TrueType> t = readTrueType(*bytes)) it->second = std::make_unique<TrueType>(std::move(*t));
            if (!it->second) std::fprintf(stderr, "OFD font %s: not a TrueType font, drawn with a standard font\n", font->file.c_str());
        }
        face = it->second.get();
    }
    const std::string fontName = font ? (font->name.empty() ? font->family : font->name) : std::string();

    // Glyphs given directly for runs of characters, counted over the whole object.
    struct Transform {
        size_t position, codes;
        std::vector<double> glyphs;
    };
    std::vector<Transform> transforms;
    size_t transformed = 0;  // characters the transforms reach
    for (const pugi::xml_node& t : children(object, "CGTransform")) {
        spend_.elements();
        const double position = number(t.attribute("CodePosition").value(), -1);
        if (position < 0) continue;
        // Capping both position and count keeps their sum far from overflow.
        constexpr int64_t kFar = int64_t(1) << 40;
        Transform cg{size_t(clampedInt(position, 0, kFar)), size_t(clampedInt(number(t.attribute("CodeCount").value(), 1), 1, kFar)),
                     numbers(textOf(child(t, "Glyphs")))};
        if (cg.glyphs.empty()) continue;
        transformed = std::max(transformed, cg.position + cg.codes);
        transforms.push_back(std::move(cg));
    }
    // Looked up by position for each character, not searched whole.
    std::stable_sort(transforms.begin(), transforms.end(), [](const Transform& l, const Transform& r) { return l.position < r.position; });
    // Finds the last transform starting at or before the character; of several starting at the
    // same place, the later in the document counts. When there are fewer glyphs than characters
    // the last glyph repeats: position 2, count 3 and glyphs 40 41 give 40, 41, 41 for characters
    // 2 to 4.
    const auto glyphAt = [&](size_t index) -> std::optional<uint16_t> {
        auto it = std::upper_bound(transforms.begin(), transforms.end(), index, [](size_t i, const Transform& t) { return i < t.position; });
        if (it == transforms.begin()) return std::nullopt;
        const Transform& t = *std::prev(it);
        if (index >= t.position + t.codes) return std::nullopt;
        return uint16_t(std::clamp(t.glyphs[std::min(index - t.position, t.glyphs.size() - 1)], 0.0, 65535.0));
    };

    // A pretty-printed document puts line breaks and indentation around a TextCode's text: that is the
    // XML's layout, left out, unless the positions or the transforms count those characters.
    struct Run {
        pugi::xml_node code;
        std::vector<uint32_t> chars;
        std::vector<double> dx, dy;
    };
    std::vector<Run> runs;
    size_t trimmedTotal = 0;
    for (const pugi::xml_node& code : children(object, "TextCode")) {
        spend_.elements();
        const std::string_view raw = code.child_value();
        const size_t first = raw.find_first_not_of(" \t\r\n"), last = raw.find_last_not_of(" \t\r\n");
        const std::string_view trimmed = first == std::string_view::npos ? std::string_view() : raw.substr(first, last - first + 1);
        Run run{code, codePoints(raw), {}, {}};
        run.dx = deltas(code.attribute("DeltaX").value(), run.chars.size());
        run.dy = deltas(code.attribute("DeltaY").value(), run.chars.size());
        if (trimmed.size() != raw.size()) {
            const size_t kept = codePoints(trimmed).size();
            // N characters need N - 1 steps. Five trimmed characters with four deltas are trimmed;
            // a fifth delta means that the surrounding white space was counted, and the raw text
            // is kept.
            if (run.dx.size() + 1 <= kept && run.dy.size() + 1 <= kept) {
                run.chars = codePoints(trimmed);
                run.dx.resize(std::min(run.dx.size(), kept));
                run.dy.resize(std::min(run.dy.size(), kept));
            }
        }
        trimmedTotal += run.chars.size();
        runs.push_back(std::move(run));
    }
    // A transform reaching past the trimmed text must have counted the white space as well. As
    // positions run through the whole object, every run goes back to its raw text: with 8 trimmed
    // characters, a transform that reaches 10 triggers this.
    if (transformed > trimmedTotal)
        for (Run& run : runs) {
            run.chars = codePoints(run.code.child_value());
            run.dx = deltas(run.code.attribute("DeltaX").value(), run.chars.size());
            run.dy = deltas(run.code.attribute("DeltaY").value(), run.chars.size());
        }

    std::string& ops = canvas.ops;
    ops += "BT\n";
    if (fill) ops += state.fillColour ? state.fillColour->fill : "0 g\n";
    if (stroke) ops += (state.strokeColour ? state.strokeColour->stroke : "0 G\n") + pdfNumber(state.lineWidth) + " w\n";
    // Mode 3 paints nothing, yet the characters remain in the PDF as text that can be searched and
    // copied.
    ops += std::string(fill && stroke ? "2" : stroke ? "1" : fill ? "0" : "3") + " Tr\n";
    std::string currentFont;
    // Declared outside the loop over runs: a TextCode without X or Y goes on from the last
    // position on that axis.
    double x = 0, y = 0;
    size_t index = 0;
    for (const Run& run : runs) {
        const pugi::xml_node& code = run.code;
        const std::vector<uint32_t>& chars = run.chars;
        const std::vector<double>&dx = run.dx, &dy = run.dy;
        if (code.attribute("X")) x = number(code.attribute("X").value());
        if (code.attribute("Y")) y = number(code.attribute("Y").value());
        for (size_t i = 0; i < chars.size(); ++i, ++index) {
            if (i > 0) {
                // The step is taken before each character but the first, and the last delta
                // repeats when they run out. From x = 10, a single delta of 5 places four
                // characters at 10, 15, 20 and 25.
                x += dx.empty() ? 0 : dx[std::min(i - 1, dx.size() - 1)];
                y += dy.empty() ? 0 : dy[std::min(i - 1, dy.size() - 1)];
            }
            // One text object may carry any number of characters: the budget holds inside it too.
            const size_t before = ops.size();
            spend_.elements();
            const uint32_t cp = chars[i];
            PdfFonts::Use use;
            // A glyph named by a transform comes first, then the font's own mapping. Glyph 0 is
            // the missing glyph, so it counts as not found and the character falls through to a
            // font chosen by name.
            std::optional<uint16_t> glyph = glyphAt(index);
            if (face && !glyph) {
                const uint16_t g = face->glyphFor(cp);
                if (g != 0) glyph = g;
            }
            if (face && glyph) {
                // The document number is part of the key because file paths are only unique within
                // one container, and the fonts object is handed in from outside.
                use = fonts_.embedded(std::to_string(document_) + ":" + font->file, package_.read(font->file), *face, *glyph, cp);
            } else {
                // Only the drawing is skipped: x and y have already moved and the index still
                // advances, so the following characters keep their places and transforms.
                if (cp == ' ' || cp == 0x3000) continue;  // nothing to see, and a space would only be substituted
                use = fonts_.named(fontName, cp);
            }
            if (use.name != currentFont) {
                ops += use.name + ' ' + pdfNumber(size) + " Tf\n";
                currentFont = use.name;
            }
            canvas.fonts[use.name] = use.font;
            ++painted_;
            spend_.objects();
            static const char* hex = "0123456789ABCDEF";
            const auto hexOf = [&](std::string_view bytes) {
                for (unsigned char b : bytes) ops += hex[b >> 4], ops += hex[b & 15];
            };
            // A glyph shared by several characters (glyphs named by CGTransform) says which one it is here.
            if (use.otherText) {
                // FEFF is the byte order mark that makes PDF read the string as UTF-16, high byte
                // first.
                ops += "/Span << /ActualText <FEFF";
                hexOf(utf16BE(cp));
                ops += "> >> BDC\n";
            }
            // An absolute position for each glyph, so the font's own advance widths have no say in
            // the layout. The -1 turns the glyph upright again, since y runs down the page in
            // these units.
            ops += pdfNumber(hScale) + " 0 0 -1 " + pdfNumber(x) + ' ' + pdfNumber(y) + " Tm <";
            hexOf(use.code);
            ops += "> Tj\n";
            if (use.otherText) ops += "EMC\n";
            spend_.output(ops.size() - before);
        }
    }
    ops += "ET\n";
}

void ObjectDrawer::placePicture(Canvas& canvas, const Picture& picture, const Box& box) {
    ++painted_;
    spend_.objects();
    const std::string name = (picture.isForm ? "/Fm" : "/Im") + std::to_string(picture.xobject.getObjectID());
    canvas.xobjects[name] = picture.xobject;
    if (picture.isForm) {
        // Guards the divisions in the next statement.
        if (!(picture.formWidth > 0 && picture.formHeight > 0)) return;
        canvas.ops += "q\n" + Matrix{box.w / picture.formWidth, 0, 0, box.h / picture.formHeight, box.x, box.y}.cm() + name + " Do\nQ\n";
    } else {
        // An image's first row is at the top of its square, which is y = 0 here.
        canvas.ops += "q\n" + Matrix{box.w, 0, 0, -box.h, box.x, box.y + box.h}.cm() + name + " Do\nQ\n";
    }
}

void ObjectDrawer::drawImage(Canvas& canvas, const pugi::xml_node& object) {
    // An unknown resource or a missing file leaves the image out; the rest of the page is still
    // drawn.
    auto media = res_.media.find(object.attribute("ResourceID").value());
    if (media == res_.media.end()) return;
    const std::string* bytes = package_.find(media->second.file);
    if (!bytes) return;
    // By its bytes: many resource IDs, or many files, may hold one picture, and it is decoded once.
    auto [it, fresh] = pictures_.try_emplace(*bytes);
    // An empty result is remembered as well, so a picture that cannot be used is tried only once.
    if (fresh) it->second = pictureOf(pdf_, *bytes, spend_);
    // A unit box is enough, since drawObject has already written the matrix that takes it to its
    // place on the page.
    if (it->second) placePicture(canvas, *it->second, Box{0, 0, 1, 1});
}

void ObjectDrawer::drawComposite(Canvas& canvas, const pugi::xml_node& object, const State& state, int depth) {
    auto unit = res_.compositeUnits.find(object.attribute("ResourceID").value());
    if (unit == res_.compositeUnits.end()) return;
    // The unit's objects start from this object's state and are placed inside its transform and
    // clip, which drawObject has already written. The raised depth is what lets drawChildren stop
    // a unit that contains itself.
    drawChildren(canvas, child(unit->second, "Content"), state, depth + 1);
}

}  // namespace tq::ofd
