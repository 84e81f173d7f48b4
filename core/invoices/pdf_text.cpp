// The first page's text with its places, read with qpdf the way the page's PDF renderer lays it out
// (PDF.js's text content at scale 1), so that the printed fields come out the same from either.
// Only what maps to characters without doubt is read: a font this cannot map leaves the whole page to
// the renderer, which has every font's tables.
#include "core/invoices/pdf_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "core/invoices/pdf_text_internal.h"
#include "core/invoices/qr_read_internal.h"

namespace tq::pdftext {

// ---- stream data, bounded ----------------------------------------------------------------------

// Collects a stream's decoded bytes and stops past a limit (a small stream may unpack to gigabytes).
class Capped : public Pipeline {
public:
    Capped(std::string& out, size_t cap) : Pipeline("capped", nullptr), out_(out), cap_(cap) {}
    void write(unsigned char const* data, size_t len) override {
        if (len > cap_ - std::min(cap_, out_.size())) {
            over = true;
            throw std::length_error("stream too large");
        }
        out_.append(reinterpret_cast<const char*>(data), len);
    }
    void finish() override {}
    bool over = false;

private:
    std::string& out_;
    size_t cap_;
};

std::string streamBytes(QPDFObjectHandle stream, size_t cap) {
    if (!stream.isStream()) giveUp();
    std::string out;
    Capped sink(out, cap);
    bool done = false;
    try {
        done = stream.pipeStreamData(&sink, 0, qpdf_dl_generalized, true, false);
    } catch (const std::exception&) {
        done = false;
    }
    if (!done || sink.over) giveUp();
    return out;
}

// ---- characters ----------------------------------------------------------------------------------

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// UTF-16BE as maps give it; an odd byte count reads as if it began with a zero byte.
std::u32string fromUtf16(std::string_view bytes) {
    std::string padded;
    if (bytes.size() % 2) {
        padded = std::string(1, '\0') + std::string(bytes);
        bytes = padded;
    }
    std::u32string out;
    for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
        const uint32_t w1 = uint32_t(uint8_t(bytes[k])) << 8 | uint8_t(bytes[k + 1]);
        if ((w1 & 0xF800) != 0xD800 || k + 3 >= bytes.size()) {
            out += char32_t(w1);
            continue;
        }
        k += 2;
        const uint32_t w2 = uint32_t(uint8_t(bytes[k])) << 8 | uint8_t(bytes[k + 1]);
        out += char32_t(((w1 & 0x3FF) << 10) + (w2 & 0x3FF) + 0x10000);
    }
    return out;
}

// Whitespace as the renderer tells it (JavaScript's \s): not an item, only an advance.
bool isWhitespace(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Format marks the renderer leaves out of its text.
bool isFormatMark(char32_t c) {
    return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064);
}

// The compatibility characters the renderer writes in their plain form (ligatures, µ, Ω).
void appendNormalized(std::string& out, char32_t c) {
    static const std::map<char32_t, const char*> plain = {
        {0xB5, "\u03BC"}, {0x37E, ";"}, {0x2126, "\u03A9"}, {0xFB00, "ff"}, {0xFB01, "fi"}, {0xFB02, "fl"},
        {0xFB03, "ffi"}, {0xFB04, "ffl"}, {0xFB05, "\u017Ft"}, {0xFB06, "st"},
    };
    if (c == 0xB5 || c == 0x37E || c == 0x2126 || (c >= 0xFB00 && c <= 0xFB06)) {
        out += plain.at(c);
        return;
    }
    appendUtf8(out, c);
}

// A glyph name's character: the Latin names of the standard encodings, uniXXXX and uXXXX[XX].
std::optional<char32_t> glyphNameUnicode(const std::string& name) {
    auto found = std::lower_bound(kGlyphNames.begin(), kGlyphNames.end(), name,
                                  [](const GlyphName& g, const std::string& n) { return std::strcmp(g.name, n.c_str()) < 0; });
    if (found != kGlyphNames.end() && name == found->name) return found->unicode;
    std::string hex;
    if (name.size() == 7 && name.rfind("uni", 0) == 0) hex = name.substr(3);
    else if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') hex = name.substr(1);
    else return std::nullopt;
    uint32_t value = 0;
    for (char ch : hex) {
        if (ch >= '0' && ch <= '9') value = value * 16 + uint32_t(ch - '0');
        else if (ch >= 'A' && ch <= 'F') value = value * 16 + uint32_t(ch - 'A' + 10);
        else return std::nullopt;  // the renderer reads upper-case hex digits only
    }
    if (value == 0 || value > 0x10FFFF) return std::nullopt;
    return char32_t(value);
}


bool isName(QPDFObjectHandle o, const char* name) { return o.isName() && o.getName() == name; }

namespace {

// ---- the content ---------------------------------------------------------------------------------

struct Page {
    Matrix viewport;             // default user space → the page as shown, top-down
    std::array<double, 4> view;  // the shown box in default user space
};

struct GraphicsState {
    Matrix ctm;
    std::shared_ptr<Font> font;
    double fontSize = 0;
    double charSpacing = 0, wordSpacing = 0, horizontalScale = 1, leading = 0, rise = 0;
    Matrix textMatrix, lineMatrix;
};

class TextReader : public QPDFObjectHandle::ParserCallbacks {
public:
    TextReader(QPDF& pdf, const Page& page, Budget& budget, std::map<QPDFObjGen, std::shared_ptr<Font>>& fonts,
               std::vector<TextItem>& items)
        : pdf_(pdf), page_(page), budget_(budget), fonts_(fonts), items_(items) {}

    // Reads a content stream (or the page's streams, joined) drawn with `resources` from `state`.
    void read(const std::string& content, QPDFObjectHandle resources, const GraphicsState& state, int depth) {
        Frame frame{resources, depth};
        frames_.push_back(frame);
        state_ = state;
        saved_.clear();
        QPDFObjectHandle::parseContentStream(pdf_.newStream(content), this);
        frames_.pop_back();
    }

    void handleObject(QPDFObjectHandle object) override {
        if (!object.isOperator()) {
            if (operands_.size() < 64) operands_.push_back(object);
            return;
        }
        if (++budget_.operators > kMaxOperators) giveUp();
        if ((budget_.operators & 1023) == 0 && std::chrono::steady_clock::now() - budget_.started > kMaxTime) giveUp();
        const std::string op = object.getOperatorValue();
        operate(op);
        operands_.clear();
    }

    void handleEOF() override {}

private:
    struct Frame {
        QPDFObjectHandle resources;
        int depth;
    };

    double arg(size_t i) const {
        if (i >= operands_.size()) return 0;
        return number(operands_[i]).value_or(0);
    }
    bool args(size_t n) const { return operands_.size() >= n; }

    void moveLine(double tx, double ty) {
        state_.lineMatrix = then(Matrix{1, 0, 0, 1, tx, ty}, state_.lineMatrix);
        state_.textMatrix = state_.lineMatrix;
    }

    void operate(const std::string& op) {
        GraphicsState& s = state_;
        if (op == "q") {
            if (saved_.size() < 256) saved_.push_back(s);
        } else if (op == "Q") {
            if (!saved_.empty()) {
                s = saved_.back();
                saved_.pop_back();
            }
        } else if (op == "cm") {
            if (std::optional<Matrix> m = matrixOf(operands_)) s.ctm = then(*m, s.ctm);
        } else if (op == "BT") {
            s.textMatrix = s.lineMatrix = Matrix{};
        } else if (op == "Tf" && args(2)) {
            std::shared_ptr<Font> font = fontNamed(operands_[0]);
            if (font != s.font || arg(1) != s.fontSize) runOpen_ = false;
            s.fontSize = arg(1);
            s.font = std::move(font);
        } else if (op == "Tc" && args(1)) {
            s.charSpacing = arg(0);
        } else if (op == "Tw" && args(1)) {
            s.wordSpacing = arg(0);
        } else if (op == "Tz" && args(1)) {
            s.horizontalScale = arg(0) / 100;
        } else if (op == "TL" && args(1)) {
            s.leading = arg(0);
        } else if (op == "Ts" && args(1)) {
            s.rise = arg(0);
        } else if (op == "Td" && args(2)) {
            moveLine(arg(0), arg(1));
        } else if (op == "TD" && args(2)) {
            s.leading = -arg(1);
            moveLine(arg(0), arg(1));
        } else if (op == "Tm" && args(6)) {
            if (std::optional<Matrix> m = matrixOf(operands_)) s.textMatrix = s.lineMatrix = *m;
        } else if (op == "T*") {
            moveLine(0, -s.leading);
        } else if (op == "Tj" && args(1)) {
            show(operands_[0]);
        } else if (op == "'" && args(1)) {
            moveLine(0, -s.leading);
            show(operands_[0]);
        } else if (op == "\"" && args(3)) {
            s.wordSpacing = arg(0);
            s.charSpacing = arg(1);
            moveLine(0, -s.leading);
            show(operands_[2]);
        } else if (op == "TJ" && args(1) && operands_[0].isArray()) {
            for (QPDFObjectHandle item : operands_[0].aitems()) {
                if (item.isString()) {
                    show(item);
                } else if (std::optional<double> n = number(item)) {
                    s.textMatrix = then(Matrix{1, 0, 0, 1, -*n / 1000 * s.fontSize * s.horizontalScale, 0}, s.textMatrix);
                }
            }
        } else if (op == "Do" && args(1) && operands_[0].isName()) {
            drawForm(operands_[0].getName());
        } else if (op == "gs" && args(1) && operands_[0].isName()) {
            // A font set through a graphics state is not followed here.
            QPDFObjectHandle states = resource("/ExtGState");
            QPDFObjectHandle gs = states.isDictionary() ? states.getKey(operands_[0].getName()) : QPDFObjectHandle::newNull();
            if (gs.isDictionary() && gs.hasKey("/Font")) giveUp();
        }
    }

    QPDFObjectHandle resource(const char* kind) const {
        QPDFObjectHandle resources = frames_.back().resources;
        return resources.isDictionary() ? resources.getKey(kind) : QPDFObjectHandle::newNull();
    }

    std::shared_ptr<Font> fontNamed(QPDFObjectHandle name) {
        if (!name.isName()) return nullptr;
        QPDFObjectHandle fonts = resource("/Font");
        QPDFObjectHandle dict = fonts.isDictionary() ? fonts.getKey(name.getName()) : QPDFObjectHandle::newNull();
        if (!dict.isDictionary()) return nullptr;
        if (!dict.isIndirect()) return loadFont(dict, budget_);
        auto [it, fresh] = fonts_.try_emplace(dict.getObjGen());
        if (fresh) it->second = loadFont(dict, budget_);
        return it->second;
    }

    void show(QPDFObjectHandle string) {
        if (!string.isString()) return;
        const std::string bytes = string.getStringValue();
        if (bytes.empty()) return;
        GraphicsState& s = state_;
        if (!s.font || !s.font->usable) giveUp();
        const Font& font = *s.font;
        const std::vector<Glyph> glyphs = font.glyphs(bytes);
        budget_.glyphs += glyphs.size();
        if (budget_.glyphs > kMaxGlyphs) giveUp();
        // The renderer's text box for a Type3 font drawn at size 1 or less stands on the font's box.
        double heightScale = 1;
        if (font.type3 && s.fontSize <= 1 &&
            !(font.fontMatrix.a == 0.001 && font.fontMatrix.b == 0 && font.fontMatrix.c == 0 && font.fontMatrix.d == 0.001 &&
              font.fontMatrix.e == 0 && font.fontMatrix.f == 0))
            heightScale = (font.bbox[3] - font.bbox[1]) * font.fontMatrix.d;
        const double advanceScale = std::hypot(s.textMatrix.a, s.textMatrix.b) * std::hypot(s.ctm.a, s.ctm.b);
        for (const Glyph& glyph : glyphs) {
            const double scaled = glyph.width * s.fontSize;
            double spacing = s.charSpacing + (glyph.singleByte32 ? s.wordSpacing : 0);
            const char32_t first = glyph.text.empty() ? 0 : glyph.text[0];
            if (isWhitespace(first)) {
                spaceSince_ = true;
            } else if (!isFormatMark(first)) {
                const Matrix textSpace{s.fontSize * s.horizontalScale, 0, 0, s.fontSize * heightScale, 0, s.rise};
                const Matrix user = then(then(textSpace, s.textMatrix), s.ctm);
                // The renderer keeps only glyphs that start on the shown box.
                const auto& v = page_.view;
                if (!(user.e + scaled < v[0] || user.e > v[2] || user.f < v[1] || user.f > v[3])) {
                    place(glyph, user, scaled * s.horizontalScale * advanceScale);
                }
            }
            const double advance = (scaled + spacing) * s.horizontalScale;
            s.textMatrix = then(Matrix{1, 0, 0, 1, advance, 0}, s.textMatrix);
        }
    }

    void place(const Glyph& glyph, const Matrix& user, double width) {
        const Matrix& vp = page_.viewport;
        const Matrix m = then(user, vp);
        // Only text running left to right on the upright page.
        if (!(m.a > 0) || std::abs(m.b) > 0.1 * m.a) return;
        const double size = std::hypot(m.c, m.d) > 0 ? std::hypot(m.c, m.d) : std::abs(m.a);
        const double x = m.e, y = m.f;
        std::string text;
        for (char32_t c : glyph.text) {
            if (!isFormatMark(c)) appendNormalized(text, c);
        }
        if (text.empty()) return;
        // A glyph that goes on along the line of the last joins its run as the renderer joins them,
        // so that the page lays out the same lines: a gap up to a tenth of the size is none, up to
        // six tenths a blank (so is a blank glyph drawn no wider than nothing); farther, a new item.
        if (runOpen_ && !items_.empty()) {
            TextItem& last = items_.back();
            const double gap = x - (last.x + last.width);
            if (std::abs(last.size - size) <= 0.001 * size && std::abs(y - last.y) <= 0.25 * size && gap >= -0.2 * size) {
                bool join = true;
                bool blank = false;
                if (gap == 0 && spaceSince_) blank = true;
                else if (gap <= 0.03 * size) blank = false;
                else if (gap <= 0.102 * size) join = !spaceSince_;
                else if (gap <= 0.6 * size) blank = true;
                else join = false;
                if (join) {
                    if (blank) last.text += ' ';
                    last.text += text;
                    last.width = x + width - last.x;
                    spaceSince_ = false;
                    return;
                }
            }
        }
        if (items_.size() >= kMaxGlyphs) giveUp();
        items_.push_back({std::move(text), x, y, width, size});
        runOpen_ = true;
        spaceSince_ = false;
    }

    void drawForm(const std::string& name) {
        const Frame frame = frames_.back();
        QPDFObjectHandle xobjects = resource("/XObject");
        QPDFObjectHandle form = xobjects.isDictionary() ? xobjects.getKey(name) : QPDFObjectHandle::newNull();
        if (!form.isStream() || !isName(form.getDict().getKey("/Subtype"), "/Form")) return;
        if (frame.depth >= kMaxFormDepth) giveUp();
        QPDFObjectHandle dict = form.getDict();
        GraphicsState inner = state_;
        QPDFObjectHandle matrix = dict.getKey("/Matrix");
        if (matrix.isArray()) {
            if (std::optional<Matrix> m = matrixOf(matrix.getArrayAsVector())) inner.ctm = then(*m, state_.ctm);
        }
        QPDFObjectHandle resources = dict.getKey("/Resources");
        const std::string content = streamBytes(form, kMaxContentBytes - std::min(kMaxContentBytes, budget_.contentBytes));
        budget_.contentBytes += content.size();
        // The form draws with its own state stack; the page's goes on after it as it was. Its text
        // is items of its own.
        runOpen_ = false;
        const GraphicsState outer = state_;
        std::vector<GraphicsState> outerSaved = std::move(saved_);
        std::vector<QPDFObjectHandle> outerOperands = std::move(operands_);
        read(content, resources.isDictionary() ? resources : frame.resources, inner, frame.depth + 1);
        runOpen_ = false;
        state_ = outer;
        saved_ = std::move(outerSaved);
        operands_ = std::move(outerOperands);
    }

    QPDF& pdf_;
    const Page& page_;
    Budget& budget_;
    std::map<QPDFObjGen, std::shared_ptr<Font>>& fonts_;
    std::vector<TextItem>& items_;
    std::vector<Frame> frames_;
    GraphicsState state_;
    std::vector<GraphicsState> saved_;
    std::vector<QPDFObjectHandle> operands_;
    bool runOpen_ = false;     // the last item may go on
    bool spaceSince_ = false;  // a blank glyph shown since its last glyph
};

// The page as a viewer shows it at scale 1: its box (crop box on the media box) turned by /Rotate.
std::optional<Page> pageGeometry(QPDFPageObjectHelper& page) {
    std::optional<std::array<double, 4>> shown = pdf::visibleBox(page);
    if (!shown) return std::nullopt;
    const std::array<double, 4> view = *shown;
    int rotate = 0;
    if (QPDFObjectHandle r = page.getAttribute("/Rotate", false); r.isInteger()) {
        const int64_t degrees = r.getIntValue();
        if (degrees % 90 != 0) return std::nullopt;  // the host's page sizes and the renderer disagree on it
        rotate = int(((degrees / 90) % 4 + 4) % 4);
    }
    QPDFObjectHandle unit = page.getObjectHandle().getKey("/UserUnit");
    if (unit.isNumber() && number(unit).value_or(0) != 1) return std::nullopt;
    const double cx = (view[0] + view[2]) / 2, cy = (view[1] + view[3]) / 2;
    static constexpr int kTurns[4][4] = {{1, 0, 0, -1}, {0, 1, 1, 0}, {-1, 0, 0, 1}, {0, -1, -1, 0}};
    const double ra = kTurns[rotate][0], rb = kTurns[rotate][1], rc = kTurns[rotate][2], rd = kTurns[rotate][3];
    double offsetX, offsetY;
    if (ra == 0) {
        offsetX = std::abs(cy - view[1]);
        offsetY = std::abs(cx - view[0]);
    } else {
        offsetX = std::abs(cx - view[0]);
        offsetY = std::abs(cy - view[1]);
    }
    Page out;
    out.view = view;
    out.viewport = Matrix{ra, rb, rc, rd, offsetX - ra * cx - rc * cy, offsetY - rb * cx - rd * cy};
    return out;
}

std::vector<TextItem> readText(std::string_view bytes) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("invoice", bytes.data(), bytes.size());
    if (!qr::pageTreeWithin(pdf)) giveUp();
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    if (pages.empty()) giveUp();
    QPDFPageObjectHelper& first = pages.front();
    std::optional<Page> page = pageGeometry(first);
    if (!page) giveUp();

    Budget budget;
    std::string content;
    QPDFObjectHandle contents = first.getObjectHandle().getKey("/Contents");
    std::vector<QPDFObjectHandle> streams =
        contents.isArray() ? contents.getArrayAsVector() : std::vector<QPDFObjectHandle>{contents};
    for (QPDFObjectHandle stream : streams) {
        if (!stream.isStream()) continue;
        content += streamBytes(stream, kMaxContentBytes - std::min(kMaxContentBytes, content.size()));
        content += '\n';
    }
    budget.contentBytes = content.size();

    std::vector<TextItem> items;
    std::map<QPDFObjGen, std::shared_ptr<Font>> fonts;
    TextReader reader(pdf, *page, budget, fonts, items);
    reader.read(content, first.getAttribute("/Resources", false), GraphicsState{}, 0);
    return items;
}


}  // namespace

}  // namespace tq::pdftext

namespace tq {

std::optional<std::vector<TextItem>> readFirstPageText(std::string_view pdfBytes) {
    try {
        return pdftext::readText(pdfBytes);
    } catch (const pdftext::Unreadable&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tq
