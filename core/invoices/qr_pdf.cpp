// A PDF's QR code for the host's reading: the first page's own pictures (qpdf, forms followed into),
// smallest first, then its top-left area and the whole page drawn by the shell's renderer.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "core/invoices/pdf_numbers.h"
#include "core/invoices/qr_read_internal.h"

namespace tq::qr {

namespace {

// ---- pictures in a PDF ----------------------------------------------------------------------

using pdf::Matrix;
using pdf::matrixOf;
using pdf::number;
using pdf::rectangle;
using pdf::then;

struct PlacedImage {
    QPDFObjectHandle image;
    Matrix ctm;  // the image's unit square on the page, in default user space
};

constexpr int kMaxFormDepth = 8;
constexpr size_t kMaxImages = 64;

// The pictures a content stream draws, each with where it is drawn, forms followed into.
class ImageFinder : public QPDFObjectHandle::ParserCallbacks {
public:
    ImageFinder(QPDFObjectHandle resources, Matrix ctm, int depth, std::vector<PlacedImage>& found)
        : resources_(std::move(resources)), ctm_(ctm), depth_(depth), found_(found) {}

    void handleObject(QPDFObjectHandle object) override {
        if (!object.isOperator()) {
            operands_.push_back(object);
            return;
        }
        const std::string op = object.getOperatorValue();
        if (op == "q") {
            saved_.push_back(ctm_);
        } else if (op == "Q") {
            if (!saved_.empty()) {
                ctm_ = saved_.back();
                saved_.pop_back();
            }
        } else if (op == "cm") {
            if (std::optional<Matrix> m = matrixOf(operands_)) ctm_ = then(*m, ctm_);
        } else if (op == "Do" && operands_.size() == 1 && operands_[0].isName()) {
            drawn(operands_[0].getName());
        }
        operands_.clear();
    }

    void handleEOF() override {}

private:
    void drawn(const std::string& name) {
        if (found_.size() >= kMaxImages || !resources_.isDictionary()) return;
        QPDFObjectHandle xobjects = resources_.getKey("/XObject");
        if (!xobjects.isDictionary()) return;
        QPDFObjectHandle xobject = xobjects.getKey(name);
        if (!xobject.isStream()) return;
        QPDFObjectHandle dict = xobject.getDict();
        QPDFObjectHandle subtype = dict.getKey("/Subtype");
        if (subtype.isNameAndEquals("/Image")) {
            found_.push_back({xobject, ctm_});
        } else if (subtype.isNameAndEquals("/Form") && depth_ < kMaxFormDepth) {
            Matrix inner = ctm_;
            QPDFObjectHandle matrix = dict.getKey("/Matrix");
            if (matrix.isArray()) {
                if (std::optional<Matrix> m = matrixOf(matrix.getArrayAsVector())) inner = then(*m, ctm_);
            }
            QPDFObjectHandle resources = dict.getKey("/Resources");
            ImageFinder form(resources.isDictionary() ? resources : resources_, inner, depth_ + 1, found_);
            QPDFObjectHandle::parseContentStream(xobject, &form);
        }
    }

    QPDFObjectHandle resources_;
    Matrix ctm_;
    int depth_;
    std::vector<PlacedImage>& found_;
    std::vector<Matrix> saved_;
    std::vector<QPDFObjectHandle> operands_;
};

int intKey(QPDFObjectHandle dict, const char* key, int fallback) {
    QPDFObjectHandle value = dict.getKey(key);
    return value.isInteger() ? int(value.getIntValue()) : fallback;
}

uint8_t greyOf(const uint8_t* c, int components) {
    switch (components) {
        case 1: return c[0];
        case 3: return uint8_t((c[0] * 299 + c[1] * 587 + c[2] * 114 + 500) / 1000);
        case 4: {
            const auto ink = [&](int i) { return 255 - std::min(255, c[i] + c[3]); };
            return uint8_t((ink(0) * 299 + ink(1) * 587 + ink(2) * 114 + 500) / 1000);
        }
        default: return 255;
    }
}

// The components a colour space has (1, 3 or 4), and for an indexed one the grey of every entry.
struct Colours {
    int components = 0;
    std::vector<uint8_t> palette;  // indexed: grey by index
};

std::optional<Colours> coloursOf(QPDFObjectHandle space) {
    if (space.isName()) {
        const std::string name = space.getName();
        if (name == "/DeviceGray" || name == "/CalGray" || name == "/G") return Colours{1, {}};
        if (name == "/DeviceRGB" || name == "/CalRGB" || name == "/RGB") return Colours{3, {}};
        if (name == "/DeviceCMYK" || name == "/CMYK") return Colours{4, {}};
        return std::nullopt;
    }
    if (!space.isArray() || space.getArrayNItems() < 1 || !space.getArrayItem(0).isName()) return std::nullopt;
    const std::string family = space.getArrayItem(0).getName();
    if (family == "/CalGray") return Colours{1, {}};
    if (family == "/CalRGB") return Colours{3, {}};
    if (family == "/ICCBased" && space.getArrayNItems() >= 2 && space.getArrayItem(1).isStream()) {
        const int n = intKey(space.getArrayItem(1).getDict(), "/N", 0);
        if (n == 1 || n == 3 || n == 4) return Colours{n, {}};
        return std::nullopt;
    }
    if ((family == "/Indexed" || family == "/I") && space.getArrayNItems() >= 4) {
        std::optional<Colours> base = coloursOf(space.getArrayItem(1));
        QPDFObjectHandle hival = space.getArrayItem(2);
        QPDFObjectHandle lookup = space.getArrayItem(3);
        if (!base || !base->palette.empty() || !hival.isInteger()) return std::nullopt;
        std::string table;
        if (lookup.isString()) {
            table = lookup.getStringValue();
        } else if (lookup.isStream()) {
            std::shared_ptr<Buffer> data = lookup.getStreamData(qpdf_dl_generalized);
            table.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        }
        const int entries = std::clamp(int(hival.getIntValue()) + 1, 1, 256);
        Colours indexed{1, std::vector<uint8_t>(256, 255)};
        for (int i = 0; i < entries && size_t((i + 1) * base->components) <= table.size(); ++i)
            indexed.palette[i] = greyOf(reinterpret_cast<const uint8_t*>(table.data()) + i * base->components, base->components);
        return indexed;
    }
    return std::nullopt;
}

// A picture's pixels as grey (over white where it draws nothing), or nothing for what is not read
// here (JBIG2, JPEG 2000, separations, alpha alone).
std::optional<GrayImage> greyPicture(QPDFObjectHandle image) {
    QPDFObjectHandle dict = image.getDict();
    const int width = intKey(dict, "/Width", 0);
    const int height = intKey(dict, "/Height", 0);
    const bool mask = dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue();
    const int bits = mask ? 1 : intKey(dict, "/BitsPerComponent", 8);
    if (width <= 0 || height <= 0 || (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16)) return std::nullopt;
    Colours colours{1, {}};
    if (!mask) {
        std::optional<Colours> known = coloursOf(dict.getKey("/ColorSpace"));
        if (!known) return std::nullopt;
        colours = *known;
    }
    // Decode [1 0]: a grey or mask picture with its values the other way round.
    bool inverted = false;
    QPDFObjectHandle decodeArray = dict.getKey("/Decode");
    if (colours.components == 1 && colours.palette.empty() && decodeArray.isArray() && decodeArray.getArrayNItems() >= 2) {
        double from = 0, to = 1;
        decodeArray.getArrayItem(0).getValueAsNumber(from);
        decodeArray.getArrayItem(1).getValueAsNumber(to);
        inverted = from > to;
    }
    if (mask) inverted = !inverted;  // a mask's 0 is where the ink goes

    std::shared_ptr<Buffer> data;
    try {
        data = image.getStreamData(qpdf_dl_all);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "二维码图片无法解码: %s\n", e.what());
        return std::nullopt;
    }
    const size_t rowBytes = (size_t(width) * colours.components * bits + 7) / 8;
    if (data->getSize() < rowBytes * height) return std::nullopt;
    const uint8_t* bytes = data->getBuffer();

    GrayImage grey{width, height, std::vector<uint8_t>(size_t(width) * height)};
    const int maxValue = (1 << std::min(bits, 8)) - 1;
    std::vector<uint8_t> pixel(4);
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = bytes + rowBytes * y;
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < colours.components; ++k) {
                const size_t sample = size_t(x) * colours.components + k;
                int value;
                if (bits == 8) value = row[sample];
                else if (bits == 16) value = row[sample * 2];
                else value = (row[sample * bits / 8] >> (8 - bits - int(sample * bits % 8))) & maxValue;
                pixel[k] = uint8_t(colours.palette.empty() && bits < 8 ? value * 255 / maxValue : value);
            }
            uint8_t g = colours.palette.empty() ? greyOf(pixel.data(), colours.components) : colours.palette[pixel[0]];
            grey.pixels[size_t(y) * width + x] = inverted ? uint8_t(255 - g) : g;
        }
    }
    return grey;
}

// A QR picture often ends at the code's edge, and a small one has modules of two or three pixels:
// the decoder reads it with a white margin and, when small, enlarged.
GrayImage withMargin(const GrayImage& picture) {
    const int scale = picture.width < 120 ? (150 + picture.width - 1) / picture.width : 1;
    const int margin = std::max(8, picture.width * scale / 8);
    GrayImage out{picture.width * scale + 2 * margin, picture.height * scale + 2 * margin, {}};
    out.pixels.assign(size_t(out.width) * out.height, 255);
    for (int y = 0; y < picture.height * scale; ++y) {
        const uint8_t* from = picture.pixels.data() + size_t(y / scale) * picture.width;
        uint8_t* to = out.pixels.data() + size_t(y + margin) * out.width + margin;
        for (int x = 0; x < picture.width * scale; ++x) to[x] = from[x / scale];
    }
    return out;
}

bool squareish(int width, int height) {
    return width >= 21 && height >= 21 && width * 4 <= height * 5 && height * 4 <= width * 5;
}

// The PDF's pages as a viewer shows them, and the first page's pictures and its /Rotate.
struct PdfPages {
    std::vector<PageSize> sizes;
    std::vector<PlacedImage> firstImages;
    int firstRotate = 0;  // quarter turns clockwise
};

// Pages a renderer refuses to draw at the scale the page reads a code at are left to the page, which
// says why.
constexpr double kMaxPageSide = 32767.0 / 3;


std::optional<PdfPages> readPdfPages(QPDF& pdf) {
    PdfPages read;
    if (!pageTreeWithin(pdf)) return std::nullopt;
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    if (pages.empty()) return std::nullopt;
    for (size_t i = 0; i < pages.size(); ++i) {
        QPDFPageObjectHelper& page = pages[i];
        std::optional<std::array<double, 4>> shown = pdf::visibleBox(page);
        if (!shown) return std::nullopt;
        const std::array<double, 4> view = *shown;
        int rotate = 0;
        if (std::optional<double> r = number(page.getAttribute("/Rotate", false))) rotate = ((int(*r) / 90) % 4 + 4) % 4;
        double width = view[2] - view[0];
        double height = view[3] - view[1];
        if (width < 1 || height < 1 || width > kMaxPageSide || height > kMaxPageSide) return std::nullopt;
        if (rotate % 2 == 1) std::swap(width, height);
        read.sizes.push_back({width, height});
        if (i == 0) {
            read.firstRotate = rotate;
            ImageFinder finder(page.getAttribute("/Resources", false), Matrix{}, 0, read.firstImages);
            page.parseContents(&finder);
        }
    }
    return read;
}

// The turns that set the page upright, from the code's top edge (dx, dy) in a picture of
// width × height pixels drawn with `ctm` on a page turned `rotate` quarters clockwise.
int pictureTurns(const Found& code, const PlacedImage& placed, int width, int height, int rotate) {
    const Matrix& m = placed.ctm;
    // Picture pixels run right and down; its unit square's y runs up.
    const double ux = code.dx / width;
    const double vy = -code.dy / height;
    double x = m.a * ux + m.c * vy;
    double y = -(m.b * ux + m.d * vy);  // y down
    for (int k = 0; k < rotate; ++k) {
        const double turned = -y;
        y = x;
        x = turned;
    }
    return uprightTurns(x, y);
}

}  // namespace

// Invoices nest a few levels deep; qpdf walks a page tree recursively, so one deeper than this is
// left to the page.
constexpr size_t kMaxTreeDepth = 200;

bool pageTreeWithin(QPDF& pdf) {
    std::vector<std::pair<QPDFObjectHandle, size_t>> todo{{pdf.getRoot().getKey("/Pages"), 1}};
    std::set<QPDFObjGen> seen;
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        if (depth > kMaxTreeDepth) return false;
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
        QPDFObjectHandle kids = node.isDictionary() ? node.getKey("/Kids") : QPDFObjectHandle::newNull();
        if (!kids.isArray()) continue;
        for (QPDFObjectHandle kid : kids.aitems()) todo.emplace_back(kid, depth + 1);
    }
    return true;
}

// The top-left area the page's scan regions cover, and the first region.
constexpr double kAreaRight = 0.58;
constexpr double kAreaBottom = 0.5;
constexpr double kCorner = 0.42;
// The scale a page's area is drawn at (216 dpi), and the whole page's longest edge.
constexpr double kAreaScale = 3;
constexpr double kWholePageEdge = 2400;

QrReading readPdf(std::string_view bytes, const PdfAreaRenderer& render) {
    QrReading reading;
    std::optional<PdfPages> pages;
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("invoice", bytes.data(), bytes.size());
        pages = readPdfPages(pdf);
        if (!pages) return reading;
        reading.pages = pages->sizes;
        // The smallest picture first: the code is the page's small square one, a logo or a
        // scanned page the large ones.
        std::vector<std::pair<PlacedImage, std::pair<int, int>>> candidates;
        for (const PlacedImage& placed : pages->firstImages) {
            QPDFObjectHandle image = placed.image;
            QPDFObjectHandle dict = image.getDict();
            const int w = intKey(dict, "/Width", 0);
            const int h = intKey(dict, "/Height", 0);
            if (squareish(w, h) && int64_t(w) * h <= 4096 * 4096) candidates.push_back({placed, {w, h}});
        }
        std::stable_sort(candidates.begin(), candidates.end(), [](const auto& x, const auto& y) {
            return int64_t(x.second.first) * x.second.second < int64_t(y.second.first) * y.second.second;
        });
        for (const auto& [placed, size] : candidates) {
            std::optional<GrayImage> picture = greyPicture(placed.image);
            if (!picture) continue;
            const GrayImage framed = withMargin(*picture);
            if (std::optional<Found> found = decode(framed)) {
                reading.text = std::move(found->text);
                reading.turns = pictureTurns(*found, placed, framed.width, framed.height, pages->firstRotate);
                reading.pass = "pdf image";
                return reading;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "PDF 读取失败: %s\n", e.what());
        reading.pages.clear();
        return reading;
    }
    if (!render) return reading;
    const PageSize first = pages->sizes.front();
    struct Look {
        const char* name;
        double scale, right, bottom;
    };
    const double whole = std::min(kAreaScale, kWholePageEdge / std::max(first.width, first.height));
    const Look looks[] = {
        {"pdf area 1/2", kAreaScale / 2, kCorner, kCorner},
        {"pdf area", kAreaScale, kAreaRight, kAreaBottom},
        {"pdf area ×2", kAreaScale * 2, kAreaRight, kAreaBottom},
        {"pdf page", whole, 1, 1},
    };
    for (const Look& look : looks) {
        std::optional<GrayImage> drawn = render(bytes, look.scale, look.right, look.bottom);
        if (!drawn) return reading;
        if (std::optional<Found> found = decode(*drawn)) {
            reading.text = std::move(found->text);
            reading.turns = uprightTurns(found->dx, found->dy);
            reading.pass = look.name;
            return reading;
        }
    }
    return reading;
}

}  // namespace tq::qr

namespace tq {

bool pdfPageTreeWithin(QPDF& pdf) { return qr::pageTreeWithin(pdf); }

}  // namespace tq
