// The merged PDF: reading the page's sheet plan and drawing the sheets from the imported files with
// qpdf, into one document in memory.
#include "core/output/merged_pdf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <qpdf/Constants.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/output/png_image.h"
#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/file_io.h"
#include "core/base/platform.h"
#include "core/base/text_trim.h"

namespace tq {

namespace {

using nlohmann::json;

// PDF viewers refuse pages beyond 14400 points (200 inches) on a side.
constexpr double kMaxPageSide = 14400;

Error planError(const std::string& what) { return Error("合并PDF数据无效: " + what); }

std::string slotName(size_t sheet, size_t slot) {
    return "第" + std::to_string(sheet + 1) + "张第" + std::to_string(slot + 1) + "个位置";
}

std::optional<double> finiteNumber(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// An integral number (1 and 1.0 alike); absent is `fallback`.
std::optional<long long> wholeNumber(const json& obj, const char* key, std::optional<long long> fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 1e9) return std::nullopt;
    return static_cast<long long>(v);
}

bool withinPage(double v) { return v >= -kMaxPageSide && v <= kMaxPageSide; }

std::optional<std::array<double, 3>> parseColour(const std::string& text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    std::array<double, 3> out{};
    for (size_t i = 0; i < 3; ++i) {
        unsigned value = 0;
        const char* first = text.data() + 1 + i * 2;
        auto [end, ec] = std::from_chars(first, first + 2, value, 16);
        if (ec != std::errc() || end != first + 2) return std::nullopt;
        out[i] = value / 255.0;
    }
    return out;
}

bool isPNG(std::string_view b) { return b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n"; }
bool isJPEG(std::string_view b) { return b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff"; }

// ---- geometry ----

// PDF's affine matrix [a b c d e f]: x' = a x + c y + e, y' = b x + d y + f.
struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// `first`, then `second`.
Matrix then(const Matrix& m1, const Matrix& m2) {
    return {m1.a * m2.a + m1.b * m2.c, m1.a * m2.b + m1.b * m2.d, m1.c * m2.a + m1.d * m2.c,
            m1.c * m2.b + m1.d * m2.d, m1.e * m2.a + m1.f * m2.c + m2.e, m1.e * m2.b + m1.f * m2.d + m2.f};
}

// A quarter turn clockwise as seen on the page: the top edge goes to the right side.
constexpr Matrix kQuarterTurn{0, -1, 1, 0, 0, 0};

struct Rect {
    double llx = 0, lly = 0, urx = 0, ury = 0;
    double width() const { return urx - llx; }
    double height() const { return ury - lly; }
};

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

// ---- what a slot draws ----

// An XObject in the output and how it sits in its own space: `natural` takes its unit of drawing to
// the visible area `area` (for a form, its /Matrix already does that and `natural` is the identity;
// an image's unit square becomes its pixel size).
struct Drawable {
    QPDFObjectHandle xobject;
    Matrix natural;
    Rect area;
};

// The matrix that draws `what` fitted, centred and, with `turn`, turned into the top-left-origin box.
Matrix placement(const Drawable& what, const MergedSlot& slot, double sheetHeight) {
    const Matrix turn = slot.turn ? kQuarterTurn : Matrix{};
    const Rect r = transformed(what.area, turn);
    const double scale = std::min(slot.w / r.width(), slot.h / r.height());
    const double left = slot.x + (slot.w - r.width() * scale) / 2;
    const double bottom = sheetHeight - slot.y - slot.h + (slot.h - r.height() * scale) / 2;
    const Matrix fit{scale, 0, 0, scale, left - r.llx * scale, bottom - r.lly * scale};
    return then(then(what.natural, turn), fit);
}

QPDFObjectHandle imageDictionary(QPDF& out, uint32_t width, uint32_t height, const std::string& colourSpace) {
    QPDFObjectHandle image = out.newStream();
    QPDFObjectHandle dict = image.getDict();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(colourSpace));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    return image;
}

Drawable imageDrawable(QPDFObjectHandle image, uint32_t width, uint32_t height) {
    return {image, Matrix{double(width), 0, 0, double(height), 0, 0}, Rect{0, 0, double(width), double(height)}};
}

// PNG pixels composited over white (as the page shows them), decoded only when the document is written.
std::optional<Drawable> pngDrawable(QPDF& out, std::shared_ptr<const std::string> bytes) {
    std::optional<PngImage> png = pngImage(out, std::move(bytes));
    if (!png) return std::nullopt;
    return imageDrawable(png->xobject, png->width, png->height);
}

// The EXIF orientation (1 to 8) in an APP1 segment's body, or 1. Phone photos are often stored
// sideways with this tag saying how to show them, and the page shows them that way.
int exifOrientation(std::string_view body) {
    if (body.size() < 14 || body.substr(0, 6) != std::string_view("Exif\0\0", 6)) return 1;
    const std::string_view tiff = body.substr(6);
    const bool little = tiff.substr(0, 2) == "II";
    if (!little && tiff.substr(0, 2) != "MM") return 1;
    const auto u8 = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(tiff[i])); };
    const auto u16 = [&](size_t i) { return little ? u8(i) | (u8(i + 1) << 8) : (u8(i) << 8) | u8(i + 1); };
    const auto u32 = [&](size_t i) { return little ? u16(i) | (u16(i + 2) << 16) : (u16(i) << 16) | u16(i + 2); };
    const size_t ifd = u32(4);
    if (ifd + 2 > tiff.size()) return 1;
    const size_t entries = u16(ifd);
    for (size_t k = 0; k < entries; ++k) {
        const size_t at = ifd + 2 + k * 12;
        if (at + 12 > tiff.size()) return 1;
        if (u16(at) == 0x0112 && u16(at + 2) == 3) {  // Orientation, a SHORT
            const unsigned value = u16(at + 8);
            return value >= 1 && value <= 8 ? int(value) : 1;
        }
    }
    return 1;
}

// How an image stored upright in its unit square is shown for an EXIF orientation, in PDF's
// y-up space: turned and mirrored as a viewer does.
Matrix orientationMatrix(int orientation) {
    switch (orientation) {
        case 2: return {-1, 0, 0, 1, 0, 0};   // mirrored across
        case 3: return {-1, 0, 0, -1, 0, 0};  // half a turn
        case 4: return {1, 0, 0, -1, 0, 0};   // mirrored upside down
        case 5: return {0, -1, -1, 0, 0, 0};  // transposed
        case 6: return {0, -1, 1, 0, 0, 0};   // a quarter turn clockwise
        case 7: return {0, 1, 1, 0, 0, 0};    // transversed
        case 8: return {0, 1, -1, 0, 0, 0};   // a quarter turn anticlockwise
        default: return {};
    }
}

// JPEG bytes go in unchanged; the frame header gives the size and the colour components, an EXIF
// orientation how the picture is turned on its box.
std::optional<Drawable> jpegDrawable(QPDF& out, const std::string& bytes) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto be16 = [&](size_t i) { return (unsigned(byte(i)) << 8) | byte(i + 1); };
    if (!isJPEG(bytes)) return std::nullopt;
    bool adobe = false;
    int orientation = 1;
    size_t pos = 2;
    while (pos < bytes.size()) {
        if (byte(pos) != 0xff) return std::nullopt;
        while (pos < bytes.size() && byte(pos) == 0xff) ++pos;  // fill bytes
        if (pos >= bytes.size()) return std::nullopt;
        const unsigned marker = byte(pos++);
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;  // no length
        if (marker == 0xd9 || marker == 0xda) return std::nullopt;           // image data before a frame
        if (pos + 2 > bytes.size()) return std::nullopt;
        const size_t length = be16(pos);
        if (length < 2 || pos + length > bytes.size()) return std::nullopt;
        if (marker == 0xee && length >= 7 && bytes.compare(pos + 2, 5, "Adobe") == 0) adobe = true;
        if (marker == 0xe1 && orientation == 1) orientation = exifOrientation(std::string_view(bytes).substr(pos + 2, length - 2));
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            if (length < 8) return std::nullopt;
            const unsigned precision = byte(pos + 2);
            const uint32_t height = be16(pos + 3);
            const uint32_t width = be16(pos + 5);
            const unsigned components = byte(pos + 7);
            if (precision != 8 || width == 0 || height == 0) return std::nullopt;
            std::string space;
            if (components == 1) space = "/DeviceGray";
            else if (components == 3) space = "/DeviceRGB";
            else if (components == 4) space = "/DeviceCMYK";
            else return std::nullopt;
            QPDFObjectHandle image = imageDictionary(out, width, height, space);
            if (components == 4 && adobe) {
                // Adobe writes CMYK inverted.
                image.getDict().replaceKey("/Decode", QPDFObjectHandle::parse("[1 0 1 0 1 0 1 0]"));
            }
            image.replaceStreamData(bytes, QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
            Drawable drawable = imageDrawable(image, width, height);
            const Matrix shown = orientationMatrix(orientation);
            drawable.natural = then(drawable.natural, shown);
            drawable.area = transformed(drawable.area, shown);
            return drawable;
        }
        pos += length;
    }
    return std::nullopt;
}

std::optional<Rect> rectOf(QPDFObjectHandle box) {
    if (!box.isRectangle()) return std::nullopt;
    const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();  // normalised
    return Rect{r.llx, r.lly, r.urx, r.ury};
}

// ---- sources ----

enum class SourceKind { PDF, PNG, JPEG };

struct Source {
    InvoiceFileSource info;
    std::shared_ptr<const std::string> bytes;  // the host's copy of the file
    SourceKind kind = SourceKind::PDF;
    bool drawn = false;  // some slot draws the file itself (not an image sent for it)
    bool unreadable = false;
    std::unique_ptr<QPDF> pdf;  // kept until the document is written: copied streams read from it
    std::vector<QPDFPageObjectHelper> pages;
    std::map<int, Drawable> copiedPages;  // in the output, by page number
    std::optional<Drawable> image;        // in the output
};

// Invoices nest a few levels deep; qpdf walks page trees and copies objects recursively, so a file
// nested deeper than this is drawn from the page's renderings instead.
constexpr size_t kMaxNesting = 200;

// Whether the page tree stays within kMaxNesting levels, walked without recursion before qpdf
// walks it with.
bool pageTreeShallow(QPDF& pdf) {
    std::vector<std::pair<QPDFObjectHandle, size_t>> todo{{pdf.getRoot().getKey("/Pages"), 1}};
    std::set<QPDFObjGen> seen;
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        if (depth > kMaxNesting) return false;
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
        if (!node.isDictionary()) continue;
        QPDFObjectHandle kids = node.getKey("/Kids");
        if (!kids.isArray()) continue;
        for (QPDFObjectHandle kid : kids.aitems()) todo.emplace_back(kid, depth + 1);
    }
    return true;
}

// Everything `top` draws with, walked without recursion: nested within kMaxNesting, and every
// stream's data decodes as the writer will decode it. Throws on the first fault, so that a file
// that would break the writer is found while it can still be left out on its own.
void checkDrawable(QPDFObjectHandle top) {
    std::vector<std::pair<QPDFObjectHandle, size_t>> todo{{top, 1}};
    std::set<QPDFObjGen> seen;
    while (!todo.empty()) {
        auto [o, depth] = todo.back();
        todo.pop_back();
        if (depth > kMaxNesting) throw std::runtime_error("nested too deeply");
        if (o.isIndirect() && !seen.insert(o.getObjGen()).second) continue;
        if (o.isStream()) {
            Pl_Discard discard;
            if (!o.pipeStreamData(&discard, nullptr, 0, qpdf_dl_generalized, true, false))
                throw std::runtime_error("stream data does not decode");
            todo.emplace_back(o.getDict(), depth + 1);
        } else if (o.isDictionary()) {
            for (auto& item : o.ditems()) todo.emplace_back(item.second, depth + 1);
        } else if (o.isArray()) {
            for (QPDFObjectHandle item : o.aitems()) todo.emplace_back(item, depth + 1);
        }
    }
}

// Opens a PDF source and gets its pages ready to copy: printable annotation appearances (the seals)
// become page content, as the page shows them with its print intent; links and pop-ups are dropped
// first, since they are never printed. A form that asks viewers to make its appearances gets them
// made first: qpdf leaves every widget, signature seals too, off the page while that is asked.
bool openPDF(Source& s) {
    try {
        s.pdf = std::make_unique<QPDF>();
        s.pdf->setSuppressWarnings(true);
        s.pdf->processMemoryFile(s.info.Name.c_str(), s.bytes->data(), s.bytes->size());
        if (!pageTreeShallow(*s.pdf)) throw std::runtime_error("page tree nested too deeply");
        QPDFPageDocumentHelper doc(*s.pdf);
        for (QPDFPageObjectHelper& page : doc.getAllPages()) {
            QPDFObjectHandle pageObj = page.getObjectHandle();
            QPDFObjectHandle annots = pageObj.getKey("/Annots");
            if (!annots.isArray()) continue;
            QPDFObjectHandle kept = QPDFObjectHandle::newArray();
            for (QPDFObjectHandle annot : annots.aitems()) {
                QPDFObjectHandle subtype = annot.isDictionary() ? annot.getKey("/Subtype") : QPDFObjectHandle::newNull();
                if (subtype.isNameAndEquals("/Link") || subtype.isNameAndEquals("/Popup")) continue;
                kept.appendItem(annot);
            }
            pageObj.replaceKey("/Annots", kept);
        }
        QPDFAcroFormDocumentHelper(*s.pdf).generateAppearancesIfNeeded();
        doc.flattenAnnotations(an_print);
        s.pages = doc.getAllPages();
        if (s.pages.empty()) return false;
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "合并PDF: 无法读取《%s》: %s\n", s.info.Name.c_str(), e.what());
        s.pdf.reset();
        s.pages.clear();
        return false;
    }
}

// The page as a form XObject in `out`, showing exactly its visible area (crop box within the media
// box) the right way up (/Rotate).
Drawable copyPage(QPDF& out, Source& s, int pageNumber) {
    auto found = s.copiedPages.find(pageNumber);
    if (found != s.copiedPages.end()) return found->second;

    QPDFPageObjectHelper& page = s.pages.at(static_cast<size_t>(pageNumber - 1));
    std::optional<Rect> media = rectOf(page.getMediaBox());
    if (!media) media = Rect{0, 0, 612, 792};
    Rect visible = *media;
    if (std::optional<Rect> crop = rectOf(page.getCropBox())) {
        const Rect clipped{std::max(crop->llx, media->llx), std::max(crop->lly, media->lly),
                           std::min(crop->urx, media->urx), std::min(crop->ury, media->ury)};
        if (clipped.width() > 0 && clipped.height() > 0) visible = clipped;
    }
    if (visible.width() <= 0 || visible.height() <= 0) throw std::runtime_error("empty page box");

    long long rotate = 0;
    QPDFObjectHandle rotateObj = page.getAttribute("/Rotate", false);
    if (rotateObj.isNumber()) rotate = std::llround(rotateObj.getNumericValue());
    rotate = ((rotate % 360) + 360) % 360;
    Matrix turn;
    if (rotate == 90) turn = kQuarterTurn;
    else if (rotate == 180) turn = Matrix{-1, 0, 0, -1, 0, 0};
    else if (rotate == 270) turn = Matrix{0, 1, -1, 0, 0, 0};

    // Without transformations: qpdf's form takes the trim box as its bounds, the visible area is the
    // crop box, and the rotation is set here from the normalised angle.
    QPDFObjectHandle form = page.getFormXObjectForPage(false);
    checkDrawable(form);
    QPDFObjectHandle dict = form.getDict();
    dict.replaceKey("/BBox", QPDFObjectHandle::newFromRectangle({visible.llx, visible.lly, visible.urx, visible.ury}));
    if (rotate != 0) {
        dict.replaceKey("/Matrix", QPDFObjectHandle::newFromMatrix(
                                       QPDFObjectHandle::Matrix(turn.a, turn.b, turn.c, turn.d, turn.e, turn.f)));
    }
    Drawable drawable{out.copyForeignObject(form), Matrix{}, transformed(visible, turn)};
    s.copiedPages.emplace(pageNumber, drawable);
    return drawable;
}

std::optional<Drawable> sourceImage(QPDF& out, Source& s) {
    if (!s.image) s.image = s.kind == SourceKind::PNG ? pngDrawable(out, s.bytes) : jpegDrawable(out, *s.bytes);
    return s.image;
}

std::string sourceName(const InvoiceFileSource& info) { return info.Name.empty() ? info.ID : info.Name; }

// The whole document, its streams compressed and its objects in object streams, written straight
// into the string (no second copy of a document that may hold hundreds of megabytes of scans).
std::string writtenToMemory(QPDF& pdf, const PDFVersion& minimumVersion) {
    std::string out;
    Pl_String sink("merged document", nullptr, out);
    QPDFWriter writer(pdf);
    writer.setOutputPipeline(&sink);
    writer.setCompressStreams(true);
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setMinimumPDFVersion(minimumVersion);
    writer.write();
    return out;
}

}  // namespace

Result<MergedPlan> readMergedPlan(const std::string& text) {
    const json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) return planError("不是有效的 JSON");
    if (!root.is_object()) return planError("应为对象");
    auto sheetsIt = root.find("sheets");
    if (sheetsIt == root.end() || !sheetsIt->is_array() || sheetsIt->empty()) return planError("没有页面");

    MergedPlan plan;
    for (size_t i = 0; i < sheetsIt->size(); ++i) {
        const json& s = (*sheetsIt)[i];
        const std::string sheetName = "第" + std::to_string(i + 1) + "张";
        if (!s.is_object()) return planError(sheetName + "的数据无效");
        MergedSheet sheet;
        const std::optional<double> width = finiteNumber(s, "width");
        const std::optional<double> height = finiteNumber(s, "height");
        if (!width || !height || *width <= 0 || *height <= 0 || *width > kMaxPageSide || *height > kMaxPageSide)
            return planError(sheetName + "的尺寸无效");
        sheet.width = *width;
        sheet.height = *height;

        auto slotsIt = s.find("slots");
        if (slotsIt != s.end() && !slotsIt->is_null()) {
            if (!slotsIt->is_array()) return planError(sheetName + "的位置列表无效");
            for (size_t k = 0; k < slotsIt->size(); ++k) {
                const json& o = (*slotsIt)[k];
                const std::string where = slotName(i, k);
                if (!o.is_object()) return planError(where + "的数据无效");
                MergedSlot slot;
                auto file = o.find("file");
                if (file == o.end() || !file->is_string() || file->get_ref<const std::string&>().empty())
                    return planError(where + "缺少文件");
                slot.file = file->get<std::string>();
                const std::optional<long long> page = wholeNumber(o, "page", std::nullopt);
                if (!page || *page < 1) return planError(where + "的页码无效");
                slot.page = static_cast<int>(*page);
                const std::optional<double> x = finiteNumber(o, "x"), y = finiteNumber(o, "y"),
                                            w = finiteNumber(o, "w"), h = finiteNumber(o, "h");
                if (!x || !y || !w || !h || *w <= 0 || *h <= 0 || !withinPage(*x) || !withinPage(*y) ||
                    *w > kMaxPageSide || *h > kMaxPageSide)
                    return planError(where + "的区域无效");
                slot.x = *x, slot.y = *y, slot.w = *w, slot.h = *h;
                const std::optional<long long> turn = wholeNumber(o, "turn", 0);
                if (!turn || (*turn != 0 && *turn != 1)) return planError(where + "的旋转无效");
                slot.turn = static_cast<int>(*turn);
                auto image = o.find("image");
                if (image != o.end() && !image->is_null()) {
                    if (!image->is_string()) return planError(where + "的图片无效");
                    Result<std::string> png = base64Decode(trimSpace(image->get_ref<const std::string&>()));
                    if (!png || !isPNG(*png)) return planError(where + "的图片无效");
                    slot.image = std::make_shared<const std::string>(std::move(*png));
                }
                sheet.places.push_back(std::move(slot));
            }
        }

        auto linesIt = s.find("lines");
        if (linesIt != s.end() && !linesIt->is_null()) {
            if (!linesIt->is_array()) return planError(sheetName + "的线条列表无效");
            for (size_t k = 0; k < linesIt->size(); ++k) {
                const json& o = (*linesIt)[k];
                const std::string where = sheetName + "第" + std::to_string(k + 1) + "条线";
                if (!o.is_object()) return planError(where + "无效");
                const std::optional<double> x1 = finiteNumber(o, "x1"), y1 = finiteNumber(o, "y1"),
                                            x2 = finiteNumber(o, "x2"), y2 = finiteNumber(o, "y2");
                if (!x1 || !y1 || !x2 || !y2 || !withinPage(*x1) || !withinPage(*y1) || !withinPage(*x2) ||
                    !withinPage(*y2))
                    return planError(where + "无效");
                sheet.lines.push_back({*x1, *y1, *x2, *y2});
            }
        }
        if (s.contains("lineWidth") && !s["lineWidth"].is_null()) {
            const std::optional<double> lw = finiteNumber(s, "lineWidth");
            if (!lw || *lw <= 0 || *lw > 100) return planError(sheetName + "的线宽无效");
            sheet.lineWidth = *lw;
        }
        if (s.contains("lineColor") && !s["lineColor"].is_null()) {
            const json& c = s["lineColor"];
            std::optional<std::array<double, 3>> colour;
            if (c.is_string()) colour = parseColour(c.get<std::string>());
            if (!colour) return planError(sheetName + "的线条颜色无效");
            sheet.lineColor = *colour;
        }
        plan.sheets.push_back(std::move(sheet));
    }
    return plan;
}

namespace {

Result<MergedPdf> buildOnThisThread(const MergedPlan& plan, const SourceLookup& lookup) {
    // Every file the plan names, in plan order, as the host holds it since the import.
    std::map<std::string, std::unique_ptr<Source>> sources;
    std::vector<Source*> order;
    for (size_t i = 0; i < plan.sheets.size(); ++i) {
        for (size_t k = 0; k < plan.sheets[i].places.size(); ++k) {
            const MergedSlot& slot = plan.sheets[i].places[k];
            auto it = sources.find(slot.file);
            if (it == sources.end()) {
                std::optional<InvoiceFileSource> info = lookup(slot.file);
                if (!info) return planError(slotName(i, k) + "的文件未知");
                if (!info->Bytes) return Error(info->Refusal);
                auto source = std::make_unique<Source>();
                source->info = std::move(*info);
                order.push_back(source.get());
                it = sources.emplace(slot.file, std::move(source)).first;
            }
            if (!slot.image) it->second->drawn = true;
        }
    }
    for (Source* s : order) {
        s->bytes = s->info.Bytes;
        s->kind = isPNG(*s->bytes) ? SourceKind::PNG : isJPEG(*s->bytes) ? SourceKind::JPEG : SourceKind::PDF;
    }

    try {
        QPDF out;
        out.emptyPDF();
        PDFVersion version(1, 5);  // object streams

        // What the host cannot draw itself: PDF files qpdf cannot read or copy from, and images that
        // do not decode.
        for (Source* s : order) {
            if (!s->drawn) continue;
            if (s->kind == SourceKind::PDF) {
                s->unreadable = !openPDF(*s);
                if (!s->unreadable) version.updateIfGreater(s->pdf->getVersionAsPDFVersion());
            } else {
                s->unreadable = !sourceImage(out, *s);
            }
        }
        for (size_t i = 0; i < plan.sheets.size(); ++i) {
            for (size_t k = 0; k < plan.sheets[i].places.size(); ++k) {
                const MergedSlot& slot = plan.sheets[i].places[k];
                const Source& s = *sources.at(slot.file);
                if (slot.image || s.unreadable) continue;
                const size_t pages = s.kind == SourceKind::PDF ? s.pages.size() : 1;
                if (static_cast<size_t>(slot.page) > pages)
                    return planError(slotName(i, k) + "的页码超出《" + sourceName(s.info) + "》的页数（共" +
                                     std::to_string(pages) + "页）");
            }
        }
        for (const MergedSheet& sheet : plan.sheets) {
            for (const MergedSlot& slot : sheet.places) {
                Source& s = *sources.at(slot.file);
                if (slot.image || s.unreadable || s.kind != SourceKind::PDF) continue;
                try {
                    copyPage(out, s, slot.page);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "合并PDF: 无法复制《%s》第%d页: %s\n", s.info.Name.c_str(), slot.page, e.what());
                    s.unreadable = true;
                }
            }
        }
        std::vector<std::string> needImages;
        for (Source* s : order) {
            if (s->drawn && s->unreadable) needImages.push_back(s->info.ID);
        }
        if (!needImages.empty()) return MergedPdf{std::move(needImages), {}};

        QPDFPageDocumentHelper outDoc(out);
        std::map<std::string, Drawable> sentImages;  // the page's renderings, by digest
        for (size_t i = 0; i < plan.sheets.size(); ++i) {
            const MergedSheet& sheet = plan.sheets[i];
            QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
            std::string content;
            for (size_t k = 0; k < sheet.places.size(); ++k) {
                const MergedSlot& slot = sheet.places[k];
                Source& s = *sources.at(slot.file);
                Drawable what;
                if (slot.image) {
                    const std::string key = sha256Hex(*slot.image);
                    auto found = sentImages.find(key);
                    if (found == sentImages.end()) {
                        std::optional<Drawable> made = pngDrawable(out, slot.image);
                        if (!made) return planError(slotName(i, k) + "的图片无效");
                        found = sentImages.emplace(key, *made).first;
                    }
                    what = found->second;
                } else if (s.kind == SourceKind::PDF) {
                    what = copyPage(out, s, slot.page);
                } else {
                    what = *s.image;
                }
                const std::string name = "/X" + std::to_string(k);
                xobjects.replaceKey(name, what.xobject);
                content += "q " + cm(placement(what, slot, sheet.height)) + " " + name + " Do Q\n";
            }
            if (!sheet.lines.empty()) {
                const auto& c = sheet.lineColor;
                content += "q " + num(sheet.lineWidth) + " w 0 J " + num(c[0]) + " " + num(c[1]) + " " + num(c[2]) + " RG\n";
                for (const MergedLine& l : sheet.lines) {
                    content += num(l.x1) + " " + num(sheet.height - l.y1) + " m " + num(l.x2) + " " +
                               num(sheet.height - l.y2) + " l S\n";
                }
                content += "Q\n";
            }

            QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
            resources.replaceKey("/XObject", xobjects);
            QPDFObjectHandle page = out.makeIndirectObject(QPDFObjectHandle::newDictionary());
            page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
            page.replaceKey("/MediaBox", QPDFObjectHandle::newFromRectangle({0, 0, sheet.width, sheet.height}));
            page.replaceKey("/Resources", resources);
            page.replaceKey("/Contents", out.newStream(content));
            outDoc.addPage(QPDFPageObjectHelper(page), false);
        }

        MergedPdf result;
        result.bytes = writtenToMemory(out, version);
        return result;
    } catch (const std::bad_alloc&) {
        return Error("生成合并PDF失败: 内存不足");
    } catch (const std::exception& e) {
        // The engine's words are English: they go to the log, the user gets the Chinese reason.
        std::fprintf(stderr, "生成合并PDF失败: %s\n", e.what());
        return Error("生成合并PDF失败: 文件内容无法写出");
    }
}

// qpdf recurses over a file's structure as deep as it is nested: room for far more than the
// nesting allowed, whatever thread the call comes on.
constexpr size_t kBuildStack = 256u << 20;

}  // namespace

Result<MergedPdf> buildMergedPdf(const MergedPlan& plan, const SourceLookup& lookup) {
    std::optional<Result<MergedPdf>> result;
    const bool ran = runWithStack(kBuildStack, [&] {
        try {
            result.emplace(buildOnThisThread(plan, lookup));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "生成合并PDF失败: %s\n", e.what());
            result.emplace(Error("生成合并PDF失败: 文件内容无法写出"));
        }
    });
    if (!ran) return Error("生成合并PDF失败: 无法启动工作线程");
    return std::move(*result);
}

Result<std::string> selectPdfPages(const std::string& pdf, const std::vector<std::pair<int, int>>& ranges) {
    if (ranges.empty()) return pdf;
    try {
        QPDF in;
        in.processMemoryFile("document", pdf.data(), pdf.size());
        QPDFPageDocumentHelper doc(in);
        std::vector<QPDFPageObjectHelper> pages = doc.getAllPages();
        std::vector<bool> keep(pages.size(), false);
        for (const auto& [from, to] : ranges) {
            for (long long p = std::max(from, 1); p <= std::min<long long>(to, pages.size()); ++p) keep[p - 1] = true;
        }
        if (std::find(keep.begin(), keep.end(), true) == keep.end()) return Error("所选页不在文档中");
        for (size_t i = pages.size(); i-- > 0;) {
            if (!keep[i]) doc.removePage(pages[i]);
        }
        return writtenToMemory(in, in.getVersionAsPDFVersion());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "读取PDF失败: %s\n", e.what());
        return Error("读取PDF失败: 文件内容无法读取");
    }
}

}  // namespace tq
