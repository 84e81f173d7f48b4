#pragma once
// The OFD conversion's own pieces, shared by its files and by nothing else: the container's files,
// numbers and matrices in OFD units (millimetres, y down), the resources a document declares, the
// fonts and pictures it draws with, and the one failure that ends a conversion.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "core/base/import_budget.h"

namespace tq::ofd {

// Ends a conversion with its one Chinese sentence; caught once, where the conversion starts.
struct Failure {
    std::string message;
};
[[noreturn]] void fail(std::string message);

// Bounds against hostile documents; the rest is the document's budget (Spending).
constexpr int kMaxNesting = 32;              // page blocks, composite units, seals made of OFD
constexpr size_t kMaxPages = 2000;
constexpr double kMaxPageSideMm = 5000;      // PDF's own limit is 200 inches (5080 mm)
constexpr uint64_t kMaxPicturePixels = 40'000'000;
constexpr uint64_t kMaxEntryBytes = 64ull << 20;

// What one conversion has spent of its budget, the seal documents inside it included. Past any bound
// the conversion fails as too complex; the clock is read every few thousand charges.
class Spending {
public:
    explicit Spending(const ImportBudget& budget);
    void elements(uint64_t n = 1) { charge(elements_, n, budget_.elements); }
    void objects(uint64_t n = 1) { charge(objects_, n, budget_.objects); }
    void output(uint64_t bytes) { charge(output_, bytes, budget_.outputBytes); }
    void pixels(uint64_t n) { charge(pixels_, n, budget_.pixels); }
    void decoded(uint64_t bytes) { charge(decoded_, bytes, budget_.decodedBytes); }
    void checkTime();

private:
    void charge(uint64_t& spent, uint64_t n, uint64_t limit);
    ImportBudget budget_;
    uint64_t elements_ = 0, objects_ = 0, output_ = 0, pixels_ = 0, decoded_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    unsigned ticks_ = 0;
};

// ---- numbers ----

// `v` clamped to [lo, hi] before it becomes an integer (NaN gives lo).
int64_t clampedInt(double v, int64_t lo, int64_t hi);
double number(std::string_view text, double fallback = 0);
// Separated by blanks or commas.
std::vector<std::string_view> tokens(std::string_view text);
std::vector<double> numbers(std::string_view text);
// A number as PDF content writes it: fixed, at most four decimals, no locale.
std::string pdfNumber(double v);

struct Point {
    double x = 0, y = 0;
};

// [a b c d e f]: x' = a x + c y + e, y' = b x + d y + f, as OFD's CTM and PDF's cm.
struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    // This transform followed by `next`.
    Matrix then(const Matrix& next) const;
    Point apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
    std::string cm() const;  // "a b c d e f cm"
    static Matrix translate(double x, double y) { return {1, 0, 0, 1, x, y}; }
};
std::optional<Matrix> matrixAttr(const pugi::xml_node& node, const char* name);

struct Box {
    double x = 0, y = 0, w = 0, h = 0;
};
std::optional<Box> boxOf(std::string_view text);

// The element's name without its namespace prefix ("ofd:Page" → "Page").
std::string_view localName(const pugi::xml_node& node);
// The first child of that local name.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name);
std::vector<pugi::xml_node> children(const pugi::xml_node& node, std::string_view name);
std::string textOf(const pugi::xml_node& node);

// ---- the container ----

// Every file of one OFD container, by its path from the root ("Doc_0/Document.xml").
class Package {
public:
    // Fails with the document's reason; what is unpacked and parsed is charged to `spending`.
    static Package open(std::string_view bytes, Spending& spending);
    // `loc` as written beside `fromFolder` ("Doc_0"): absolute when it starts with '/'.
    static std::string resolve(std::string_view fromFolder, std::string_view loc);
    static std::string folderOf(std::string_view path);
    const std::string* find(const std::string& path) const;
    const std::string& read(const std::string& path) const;  // fails when missing
    std::unique_ptr<pugi::xml_document> xml(const std::string& path) const;  // fails when missing or damaged

private:
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> lowerCase_;  // lower-case path → path, for producers that miss the case
    Spending* spending_ = nullptr;
};

// ---- fonts (ofd_fonts.cpp) ----

// A character in UTF-16BE, a pair of surrogates beyond the basic plane; U+FFFD for no character.
std::string utf16BE(uint32_t codePoint);

// What a TrueType font file says about its glyphs.
struct TrueType {
    uint16_t unitsPerEm = 1000;
    uint16_t glyphCount = 0;
    int16_t xMin = 0, yMin = 0, xMax = 0, yMax = 0, ascent = 0, descent = 0;
    std::vector<uint16_t> advances;  // by glyph, in font units
    std::string cmap;      // the Unicode subtable chosen (format 4 or 12), looked up as asked
    bool symbolic = false;  // a (3,0) subtable: codes sit at U+F000 and up
    uint16_t glyphFor(uint32_t codePoint) const;
    double advance(uint16_t glyph) const;  // in thousandths of the em
};
// Nothing when the bytes are not a TrueType-outline font (a collection's first face is read).
std::optional<TrueType> readTrueType(std::string_view bytes);

// The PDF fonts one output document draws with: embedded faces (Identity-H, code = glyph) and the
// standard Chinese fonts a viewer supplies (UTF-16 codes). Widths and ToUnicode are written at the end.
class PdfFonts {
public:
    explicit PdfFonts(QPDF& pdf) : pdf_(pdf) {}
    // Tells one document's fonts from another's when several (seals made of OFD) share the output.
    int nextDocument() { return ++documents_; }
    struct Use {
        std::string name;  // resource name, "/F3"
        QPDFObjectHandle font;
        std::string code;  // the bytes of one glyph in its encoding
        bool otherText = false;  // the glyph's ToUnicode entry names another character
    };
    // An embedded face: the key tells faces apart across documents in one output.
    Use embedded(const std::string& key, const std::string& fontFile, const TrueType& face, uint16_t glyph, uint32_t codePoint);
    // A named face: family chosen from the OFD font's names.
    Use named(const std::string& fontName, uint32_t codePoint);
    void finish();

private:
    struct Face {
        std::string name;
        QPDFObjectHandle font, cidFont;
        const TrueType* metrics = nullptr;
        std::map<uint16_t, uint32_t> used;  // glyph → first character drawn with it
    };
    QPDF& pdf_;
    std::map<std::string, Face> faces_;
    std::vector<std::unique_ptr<TrueType>> kept_;
    int documents_ = 0;
};

// ---- pictures (ofd_images.cpp) ----

struct Picture {
    QPDFObjectHandle xobject;
    bool isForm = false;  // a form in OFD units (mm, y down) of formWidth × formHeight, else an image in its unit square
    double formWidth = 0, formHeight = 0;
};
// PNG, JPEG or BMP bytes as an image XObject, its pixels charged to `spending`; nothing, with a line
// on stderr, for anything else.
std::optional<Picture> pictureOf(QPDF& pdf, const std::string& bytes, Spending& spending);

// ---- seals (ofd_seal.cpp) ----

struct SealPicture {
    bool ofd = false;  // an OFD seal document (a zip), else a PNG, JPEG or BMP picture
    std::string data;
};
// The picture in a DER SES signature or seal (either version); nothing when none is found.
std::optional<SealPicture> sealPicture(std::string_view der);

// ---- documents (ofd.cpp, ofd_draw.cpp) ----

// What a document's resource files declare, by ID (IDs are unique across one document).
struct FontResource {
    std::string name, family;
    std::string file;  // package path of the embedded font file, or empty
};
struct MediaResource {
    std::string file;  // package path
};
struct Resources {
    std::map<std::string, FontResource> fonts;
    std::map<std::string, std::string> colourSpaces;  // ID → "RGB", "GRAY", "CMYK"
    std::map<std::string, pugi::xml_node> drawParams;
    std::map<std::string, MediaResource> media;
    std::map<std::string, pugi::xml_node> compositeUnits;
    std::vector<std::unique_ptr<pugi::xml_document>> files;  // keep the nodes above alive
};

// One drawing being written: content operators in OFD units and what they name.
struct Canvas {
    std::string ops;
    std::map<std::string, QPDFObjectHandle> fonts, xobjects, states;
    QPDFObjectHandle resources() const;
};

// Draws one OFD document's pages into `pdf`; `nesting` counts seals made of OFD inside OFD.
struct DrawnPage {
    double width = 0, height = 0;  // mm
    Canvas canvas;
};
struct DrawnDocument {
    std::vector<DrawnPage> pages;
    std::vector<std::pair<std::string, std::string>> customData;
    std::string invoiceXml;
};
DrawnDocument drawDocument(QPDF& pdf, PdfFonts& fonts, const Package& package, Spending& spending, int nesting, size_t pageLimit);

// The page's objects: a Layer, PageBlock or an Appearance's children, drawn onto `canvas`.
class ObjectDrawer {
public:
    ObjectDrawer(QPDF& pdf, PdfFonts& fonts, const Package& package, const Resources& resources, Spending& spending);
    ~ObjectDrawer();
    void drawChildren(Canvas& canvas, const pugi::xml_node& parent, const pugi::xml_node& layerDrawParam, int depth);
    // A picture placed in `box` (mm), as an image's unit square or a form scaled to it.
    void placePicture(Canvas& canvas, const Picture& picture, const Box& box);
    size_t paintedObjects() const { return painted_; }  // objects that put something on a page
    struct Colour {
        std::string fill, stroke;  // "r g b rg" / "r g b RG"
        int alpha = 255;
    };
    struct State;

private:
    void drawChildren(Canvas& canvas, const pugi::xml_node& parent, const State& base, int depth);
    void drawObject(Canvas& canvas, const pugi::xml_node& object, const State& inherited, int depth);
    void drawPath(Canvas& canvas, const pugi::xml_node& object, const State& state);
    void drawText(Canvas& canvas, const pugi::xml_node& object, const State& state);
    void drawImage(Canvas& canvas, const pugi::xml_node& object);
    void drawComposite(Canvas& canvas, const pugi::xml_node& object, const State& state, int depth);
    void applyClips(Canvas& canvas, const pugi::xml_node& object);
    std::string alphaState(Canvas& canvas, int fillAlpha, int strokeAlpha);
    void applyDrawParam(State& s, const std::string& id, int depth);
    void applyLineAttributes(State& s, const pugi::xml_node& n);
    const std::optional<Colour>& colourOf(const pugi::xml_node& node);

    QPDF& pdf_;
    PdfFonts& fonts_;
    const Package& package_;
    const Resources& res_;
    Spending& spend_;
    size_t painted_ = 0;
    std::map<std::string_view, std::optional<Picture>> pictures_;  // by the picture's bytes (the package's): decoded once
    std::map<const void*, std::optional<Colour>> colours_;     // by colour element, read once
    std::map<std::string, std::unique_ptr<TrueType>> faces_;  // by font file; null when not TrueType
    std::map<std::pair<int, int>, QPDFObjectHandle> alphaStates_;
    int document_ = 0;
};

// Abbreviated path data (M/S, L, B, Q, A, C/Z) as PDF path operators, each point through `m`.
std::string pathOperators(std::string_view data, const Matrix& m);

}  // namespace tq::ofd
