// OFD documents to PDF: the container and its XML parts are read here (OFD.xml → Document.xml →
// resources, templates, pages, annotations, signatures, attachments); the page objects are drawn by
// ofd_draw.cpp, fonts written by ofd_fonts.cpp, pictures by ofd_images.cpp, seals dug out of
// signature values by ofd_seal.cpp. Everything stays in memory.
#include "core/invoices/ofd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <set>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/base/text_trim.h"
#include "core/invoices/archives.h"
#include "core/invoices/ofd_internal.h"

namespace tq {
namespace ofd {

// Ends the import by throwing the Failure by value. The text reaches the user, because
// convertOfdToPdf turns it into the returned Error, so reasons are worded for the user and
// technical detail goes to stderr before the call.
void fail(std::string message) { throw Failure{std::move(message)}; }

// The row names the file after the reason.
constexpr const char* kTooComplex = "OFD文件过于复杂，无法导入";

// The deadline is fixed on construction. One Spending is passed to the outer document and to every
// seal drawn as OFD, so nested documents draw on the same time and counters instead of starting
// afresh.
Spending::Spending(const ImportBudget& budget) : budget_(budget), deadline_(std::chrono::steady_clock::now() + budget.time) {}

// Adds first and compares afterwards, so spending exactly the limit is still allowed. The clock is
// read only on every 4096th charge, counted over all counters together, which keeps charging cheap
// inside tight loops.
void Spending::charge(uint64_t& spent, uint64_t n, uint64_t limit) {
    spent += n;
    if (spent > limit) fail(kTooComplex);
    if (++ticks_ % 4096 == 0) checkTime();
}

void Spending::checkTime() {
    if (std::chrono::steady_clock::now() > deadline_) fail(kTooComplex);
}

// The first test is negated so that NaN, for which every comparison is false, lands on lo. Both
// bounds are checked before the cast because converting an out-of-range double to an integer is
// undefined. With bounds 0 and 255, 300.7 gives 255 and 12.9 is cut to 12.
int64_t clampedInt(double v, int64_t lo, int64_t hi) {
    if (!(v >= double(lo))) return lo;
    if (v >= double(hi)) return hi;
    return int64_t(v);
}

// ---- numbers ----

double number(std::string_view text, double fallback) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '+')) text.remove_prefix(1);
    double v = 0;
    // from_chars neither skips blanks nor accepts a leading plus, hence the loop above, and it
    // ignores the locale. Characters after the number are not checked, so "12mm" reads as 12. It
    // can also parse "inf" and "nan", which the next test turns into the fallback.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end == text.data() || !std::isfinite(v)) return fallback;
    return v;
}

// Runs of separators count as one, so "1, 2" gives two tokens and blank text gives none. The
// tokens are views into the caller's text and must not outlive it.
std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    const auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; };
    while (i < text.size()) {
        while (i < text.size() && sep(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !sep(text[j])) ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// A token that cannot be parsed still takes its place, with number's default value, so the count
// and the positions of the others hold. The callers below that test for exactly four or six values
// rely on that.
std::vector<double> numbers(std::string_view text) {
    std::vector<double> out;
    for (std::string_view t : tokens(text)) out.push_back(number(t));
    return out;
}

// PDF has no exponent notation, so numbers are written in fixed form with at most four decimals:
// 12.5 becomes "12.5000" and then "12.5", and 3 becomes "3". Anything that would vanish at four
// decimals, and NaN or infinity, is written as 0. The clamp to a billion either way keeps the text
// well within buf.
std::string pdfNumber(double v) {
    if (!std::isfinite(v) || std::fabs(v) < 0.00005) return "0";
    v = std::clamp(v, -1e9, 1e9);
    char buf[40];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    std::string s(buf, ec == std::errc() ? end : buf);
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s == "-0" ? "0" : s;
}

// Points are row vectors, so this matrix acts first and n second. Scaling by 2 and then
// translating by 10 takes x = 3 to 16; with the two swapped it would be 26.
Matrix Matrix::then(const Matrix& n) const {
    return {a * n.a + b * n.c, a * n.b + b * n.d, c * n.a + d * n.c, c * n.b + d * n.d, e * n.a + f * n.c + n.e, e * n.b + f * n.d + n.f};
}

// The operator puts this matrix in front of the current one, so of two cm lines the later acts on
// the coordinates first. The closing newline lets callers append operators directly.
std::string Matrix::cm() const {
    return pdfNumber(a) + ' ' + pdfNumber(b) + ' ' + pdfNumber(c) + ' ' + pdfNumber(d) + ' ' + pdfNumber(e) + ' ' + pdfNumber(f) + " cm\n";
}

// An absent attribute and one without exactly six numbers give the same empty result, so callers
// cannot tell them apart.
std::optional<Matrix> matrixAttr(const pugi::xml_node& node, const char* name) {
    const pugi::xml_attribute attr = node.attribute(name);
    if (!attr) return std::nullopt;
    const std::vector<double> v = numbers(attr.value());
    if (v.size() != 6) return std::nullopt;
    return Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// Order is x, y, width, height. Empty text yields no numbers and so no box, which lets callers
// pass the text of a missing element straight in. Zero or negative sizes are let through; callers
// that care check them.
std::optional<Box> boxOf(std::string_view text) {
    const std::vector<double> v = numbers(text);
    if (v.size() != 4) return std::nullopt;
    return Box{v[0], v[1], v[2], v[3]};
}

// Strips the namespace prefix, so "ofd:Page" and "Page" both match "Page". The namespace itself is
// not compared.
std::string_view localName(const pugi::xml_node& node) {
    std::string_view n = node.name();
    const size_t colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Only direct children are searched and the first match wins. A null node has no children and
// yields another null node, so lookups can be chained through missing elements without a test at
// each level.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && localName(c) == name) return c;
    return {};
}

// Matches come in document order. The nodes are handles into their xml_document, which has to stay
// alive as long as they are used.
std::vector<pugi::xml_node> children(const pugi::xml_node& node, std::string_view name) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && localName(c) == name) out.push_back(c);
    return out;
}

// Takes the element's first text node only; text that follows a nested element is not included. A
// null node gives an empty string.
std::string textOf(const pugi::xml_node& node) {
    std::string s = node.child_value();
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && blank(s[i])) ++i;
    return s.substr(i);
}

// ---- the container ----

namespace {

// "a/./b/../c" → "a/c"; backslashes as written by Windows tools become slashes.
std::string normalized(std::string_view path) {
    std::vector<std::string> parts;
    std::string part;
    const auto flush = [&] {
        // A ".." with nothing left to remove is dropped, so a path cannot climb above the package
        // root: "../x" becomes "x". Empty parts vanish too, so "/Doc_0//Pages/" becomes
        // "Doc_0/Pages" and every key is relative, without slashes at its ends.
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    };
    for (char c : path) {
        if (c == '/' || c == '\\') flush();
        else part += c;
    }
    // The last component has no separator after it, so it is stored here.
    flush();
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

}  // namespace

Package Package::open(std::string_view bytes, Spending& spending) {
    const std::string label = "ofd";
    ArchiveContents contents = expandArchive(bytes, label, kMaxEntryBytes, [](const std::string&) { return true; });
    if (!contents.refusal.empty()) {
        std::fprintf(stderr, "OFD container: %s\n", contents.refusal.c_str());
        fail("OFD文件无法读取：文件不是有效的OFD文档或已损坏");
    }
    Package p;
    // Only the address is kept: the Spending must outlive the package, since xml() charges to it
    // later.
    p.spending_ = &spending;
    const std::string prefix = label + " › ";
    for (ArchiveEntry& e : contents.entries) {
        if (!e.refusal.empty()) continue;  // a part that is too large or damaged is missing when asked for
        spending.elements();
        spending.decoded(e.bytes.size());
        // Entry names start with the label and the arrow, which are cut off by length to leave the
        // path inside the container. The min keeps substr in range for a name shorter than the
        // prefix.
        const std::string path = normalized(e.name.substr(std::min(prefix.size(), e.name.size())));
        // When paths differ only in case, emplace keeps the first for the case-insensitive lookup,
        // while files_ holds each under its exact spelling. For an exactly repeated path the
        // assignment below keeps the last bytes.
        p.lowerCase_.emplace(toLowerASCII(path), path);
        p.files_[path] = std::move(e.bytes);
    }
    if (!p.find("OFD.xml")) fail("OFD文件无法读取：文件不是有效的OFD文档（缺少OFD.xml）");
    return p;
}

// A leading slash or backslash means the package root; anything else is relative to fromFolder.
// From "Doc_0", "Pages/P.xml" gives "Doc_0/Pages/P.xml" and "/Res/a.xml" gives "Res/a.xml". An
// empty loc gives the folder itself.
std::string Package::resolve(std::string_view fromFolder, std::string_view loc) {
    std::string l(loc);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\n' || l.front() == '\t')) l.erase(l.begin());
    while (!l.empty() && (l.back() == ' ' || l.back() == '\n' || l.back() == '\t')) l.pop_back();
    if (!l.empty() && (l.front() == '/' || l.front() == '\\')) return normalized(l);
    return normalized(std::string(fromFolder) + "/" + l);
}

// A path without a slash lies at the root, for which the folder is the empty string; resolve
// accepts that as fromFolder.
std::string Package::folderOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// The exact spelling wins, and only then is case ignored. Each lowerCase_ value is a key of
// files_, because open fills both together, so at() finds it. The pointer refers into the package
// and is valid only while the package lives.
const std::string* Package::find(const std::string& path) const {
    auto it = files_.find(path);
    if (it != files_.end()) return &it->second;
    auto alt = lowerCase_.find(toLowerASCII(path));
    if (alt != lowerCase_.end()) return &files_.at(alt->second);
    return nullptr;
}

// For parts the document cannot do without: a missing one ends the import. Optional parts are
// tested with find first.
const std::string& Package::read(const std::string& path) const {
    const std::string* bytes = find(path);
    if (!bytes) fail("OFD文件已损坏：缺少" + path);
    return *bytes;
}

// Bytes are charged again on each parse, on top of the charge made in open, so parsing one part
// repeatedly uses up the budget. The caller owns the document and must hold it while using its
// nodes.
std::unique_ptr<pugi::xml_document> Package::xml(const std::string& path) const {
    const std::string& bytes = read(path);
    spending_->decoded(bytes.size());
    spending_->checkTime();
    auto doc = std::make_unique<pugi::xml_document>();
    const pugi::xml_parse_result parsed = doc->load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
    if (!parsed || !doc->document_element()) {
        std::fprintf(stderr, "OFD part %s: %s at %td\n", path.c_str(), parsed.description(), parsed.offset);
        fail("OFD文件已损坏：" + path + "无法解析");
    }
    return doc;
}

// ---- the document ----

namespace {

// A resource file's declarations, its files found beside its BaseLoc folder.
void loadResources(const Package& package, const std::string& path, Resources& res, Spending& spending) {
    // A missing resource file is only logged, and the rest of the document is still drawn. One
    // that exists but does not parse fails the import through package.xml.
    if (!package.find(path)) {
        std::fprintf(stderr, "OFD resource file missing: %s\n", path.c_str());
        return;
    }
    std::unique_ptr<pugi::xml_document> doc = package.xml(path);
    const pugi::xml_node root = doc->document_element();
    const std::string folder = Package::folderOf(path);
    // BaseLoc is itself relative to the folder of the resource file; without it, files are looked
    // up in that folder. With the file in "Doc_0" and BaseLoc "Res", "a.ttf" becomes
    // "Doc_0/Res/a.ttf".
    const std::string base = root.attribute("BaseLoc") ? Package::resolve(folder, root.attribute("BaseLoc").value()) : folder;
    for (const pugi::xml_node& group : children(root, "Fonts"))
        for (const pugi::xml_node& f : children(group, "Font")) {
            spending.elements();
            FontResource font{f.attribute("FontName").value(), f.attribute("FamilyName").value(), {}};
            if (const pugi::xml_node file = child(f, "FontFile")) font.file = Package::resolve(base, textOf(file));
            // A later declaration with the same ID replaces the earlier one, here and in the maps
            // below, so the order in which resource files are loaded matters.
            res.fonts[f.attribute("ID").value()] = font;
        }
    for (const pugi::xml_node& group : children(root, "ColorSpaces"))
        for (const pugi::xml_node& c : children(group, "ColorSpace")) {
            spending.elements();
            res.colourSpaces[c.attribute("ID").value()] = c.attribute("Type").value();
        }
    for (const pugi::xml_node& group : children(root, "DrawParams"))
        for (const pugi::xml_node& d : children(group, "DrawParam")) {
            spending.elements();
            res.drawParams[d.attribute("ID").value()] = d;
        }
    for (const pugi::xml_node& group : children(root, "MultiMedias"))
        for (const pugi::xml_node& m : children(group, "MultiMedia")) {
            spending.elements();
            res.media[m.attribute("ID").value()] = {Package::resolve(base, textOf(child(m, "MediaFile")))};
        }
    for (const pugi::xml_node& group : children(root, "CompositeGraphicUnits"))
        for (const pugi::xml_node& u : children(group, "CompositeGraphicUnit")) {
            spending.elements();
            res.compositeUnits[u.attribute("ID").value()] = u;
        }
    // drawParams and compositeUnits hold nodes of this document, so it is handed to res to live as
    // long as they do. Moving the unique_ptr leaves the document where it is, and the nodes stay
    // valid.
    res.files.push_back(std::move(doc));
}

// The order of the enumerators is the painting order: drawDocument sorts layers by this value, so
// reordering them changes what covers what.
enum class ZOrder { Background, Body, Foreground };
// A missing or unknown value counts as Body.
ZOrder zOrderOf(std::string_view text) {
    if (text == "Background") return ZOrder::Background;
    if (text == "Foreground") return ZOrder::Foreground;
    return ZOrder::Body;
}

struct Seal {
    Box boundary;
    // Measured from the corner of boundary, not from the page. Empty when the stamp gives no
    // four-number clip.
    std::optional<Box> clip;
    std::shared_ptr<const SealPicture> picture;  // one per signature, however often it is stamped
};

// The seals of the document's signatures, by page ID. A signature whose seal picture cannot be
// found is left out: its page still shows everything else.
std::map<std::string, std::vector<Seal>> readSeals(const Package& package, const std::string& signaturesPath, Spending& spending) {
    std::map<std::string, std::vector<Seal>> seals;
    if (signaturesPath.empty() || !package.find(signaturesPath)) return seals;
    std::unique_ptr<pugi::xml_document> list = package.xml(signaturesPath);
    const std::string folder = Package::folderOf(signaturesPath);
    std::set<std::string> read;  // a signature file listed twice is one signature
    for (const pugi::xml_node& entry : children(list->document_element(), "Signature")) {
        spending.elements();
        const std::string path = Package::resolve(folder, entry.attribute("BaseLoc").value());
        if (!package.find(path) || !read.insert(path).second) continue;
        std::unique_ptr<pugi::xml_document> signature = package.xml(path);
        const pugi::xml_node root = signature->document_element();
        const pugi::xml_node info = child(root, "SignedInfo");
        std::optional<SealPicture> picture;
        const std::string sigFolder = Package::folderOf(path);
        // The signature value is tried first. The separate seal file named in SignedInfo is read
        // only if no picture came out of it, and without either the signature is skipped.
        if (const std::string* value = package.find(Package::resolve(sigFolder, textOf(child(root, "SignedValue")))))
            picture = sealPicture(*value);
        if (!picture)
            if (const std::string* esl = package.find(Package::resolve(sigFolder, textOf(child(child(info, "Seal"), "BaseLoc")))))
                picture = sealPicture(*esl);
        if (!picture) {
            std::fprintf(stderr, "OFD signature %s: no seal picture\n", path.c_str());
            continue;
        }
        const auto shared = std::make_shared<const SealPicture>(std::move(*picture));
        for (const pugi::xml_node& stamp : children(info, "StampAnnot")) {
            spending.elements();
            const std::optional<Box> boundary = boxOf(stamp.attribute("Boundary").value());
            // Without a boundary there is no place to put the stamp, so it is passed over while
            // the signature's other stamps are kept.
            if (!boundary) continue;
            seals[stamp.attribute("PageRef").value()].push_back({*boundary, boxOf(stamp.attribute("Clip").value()), shared});
        }
    }
    return seals;
}

// Annotation files by page ID.
std::map<std::string, std::vector<std::string>> readAnnotationFiles(const Package& package, const std::string& path, Spending& spending) {
    std::map<std::string, std::vector<std::string>> files;
    if (path.empty() || !package.find(path)) return files;
    std::unique_ptr<pugi::xml_document> list = package.xml(path);
    const std::string folder = Package::folderOf(path);
    for (const pugi::xml_node& page : children(list->document_element(), "Page")) {
        spending.elements();
        // One page may be listed several times; its files are gathered in list order, which is
        // also the order they are painted in. Whether a file exists is checked only when the page
        // is drawn.
        files[page.attribute("PageID").value()].push_back(Package::resolve(folder, textOf(child(page, "FileLoc"))));
    }
    return files;
}

// Only text is lowered, so word has to be given in lower case already.
bool containsNoCase(const std::string& text, std::string_view word) {
    return toLowerASCII(text).find(word) != std::string::npos;
}

// The invoice's own XML among the attachments: a file whose root is EInvoice, else one named for
// the invoice.
std::string readInvoiceXml(const Package& package, const std::string& path, Spending& spending) {
    if (path.empty() || !package.find(path)) return {};
    std::unique_ptr<pugi::xml_document> list = package.xml(path);
    const std::string folder = Package::folderOf(path);
    std::string named;
    std::set<std::string> read;  // a file listed twice is parsed once
    for (const pugi::xml_node& a : children(list->document_element(), "Attachment")) {
        spending.elements();
        const std::string file = Package::resolve(folder, textOf(child(a, "FileLoc")));
        const std::string* bytes = package.find(file);
        if (!bytes || !read.insert(file).second) continue;
        spending.decoded(bytes->size());
        pugi::xml_document doc;
        // An EInvoice root settles the search at once, even if an earlier attachment matched by
        // name. An attachment that does not parse is no error here, since attachments may be of
        // any kind.
        if (doc.load_buffer(bytes->data(), bytes->size()) && localName(doc.document_element()) == "EInvoice") return *bytes;
        const std::string label = std::string(a.attribute("Name").value()) + " " + file;
        // The first attachment that matches by its Name or path is remembered, and the search goes
        // on in case a later one has the EInvoice root.
        if (named.empty() && doc.document_element() && (containsNoCase(label, "invoice") || label.find("发票") != std::string::npos))
            named = *bytes;
    }
    return named;
}

Picture formOf(QPDF& pdf, const DrawnPage& page) {
    QPDFObjectHandle form = pdf.newStream(page.canvas.ops);
    QPDFObjectHandle dict = form.getDict();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    QPDFObjectHandle bbox = QPDFObjectHandle::newArray();
    // The box is in the drawing's own millimetres with y down. The form is neither scaled nor
    // flipped, because the matrix on the outer page does that for everything placed on it.
    for (double v : {0.0, 0.0, page.width, page.height}) bbox.appendItem(QPDFObjectHandle::newReal(v, 4));
    dict.replaceKey("/BBox", bbox);
    dict.replaceKey("/Resources", page.canvas.resources());
    return {form, true, page.width, page.height};
}

}  // namespace

QPDFObjectHandle Canvas::resources() const {
    QPDFObjectHandle r = QPDFObjectHandle::newDictionary();
    const auto group = [&](const char* key, const std::map<std::string, QPDFObjectHandle>& items) {
        // Kinds without entries are left out of the dictionary.
        if (items.empty()) return;
        QPDFObjectHandle d = QPDFObjectHandle::newDictionary();
        for (const auto& [name, object] : items) d.replaceKey(name, object);
        r.replaceKey(key, d);
    };
    group("/Font", fonts);
    group("/XObject", xobjects);
    group("/ExtGState", states);
    return r;
}

// Runs for the outer document at nesting 0 and again for each seal that is itself an OFD. All
// levels write into the same pdf and share fonts and spending, while resources, templates and the
// drawer belong to one call. It returns at least one page or fails, provided pageLimit is not 0.
DrawnDocument drawDocument(QPDF& pdf, PdfFonts& fonts, const Package& package, Spending& spending, int nesting, size_t pageLimit) {
    DrawnDocument out;
    std::unique_ptr<pugi::xml_document> ofdXml = package.xml("OFD.xml");
    const pugi::xml_node body = child(ofdXml->document_element(), "DocBody");
    if (localName(ofdXml->document_element()) != "OFD" || !body) fail("OFD文件已损坏：OFD.xml中没有文档");
    for (const pugi::xml_node& item : children(child(child(body, "DocInfo"), "CustomDatas"), "CustomData")) {
        spending.elements();
        out.customData.emplace_back(item.attribute("Name").value(), textOf(item));
    }

    const std::string docPath = Package::resolve("", textOf(child(body, "DocRoot")));
    std::unique_ptr<pugi::xml_document> docXml = package.xml(docPath);
    const pugi::xml_node document = docXml->document_element();
    const std::string docFolder = Package::folderOf(docPath);
    const pugi::xml_node common = child(document, "CommonData");

    Resources res;
    // Pages may name one resource file each or all the same one: each is read once.
    std::set<std::string> loaded;
    const auto load = [&](const std::string& path) {
        if (loaded.insert(path).second) loadResources(package, path, res, spending);
    };
    // PublicRes files are loaded before DocumentRes files, so a document resource replaces a
    // public one with the same ID.
    for (const char* kind : {"PublicRes", "DocumentRes"})
        for (const pugi::xml_node& r : children(common, kind)) load(Package::resolve(docFolder, textOf(r)));

    struct Template {
        std::string path;
        ZOrder z;
    };
    std::map<std::string, Template> templates;
    for (const pugi::xml_node& t : children(common, "TemplatePage")) {
        spending.elements();
        templates[t.attribute("ID").value()] = {Package::resolve(docFolder, t.attribute("BaseLoc").value()), zOrderOf(t.attribute("ZOrder").value())};
    }

    const std::optional<Box> docArea = boxOf(textOf(child(child(common, "PageArea"), "PhysicalBox")));
    // Stops the recursion: the outer document (0) and its seals (1) have their own seals read,
    // while a seal within a seal (2) is drawn without any.
    const std::map<std::string, std::vector<Seal>> seals =
        nesting < 2 ? readSeals(package, Package::resolve("", textOf(child(body, "Signatures"))), spending) : std::map<std::string, std::vector<Seal>>{};
    const std::map<std::string, std::vector<std::string>> annotations = readAnnotationFiles(
        package, child(document, "Annotations") ? Package::resolve(docFolder, textOf(child(document, "Annotations"))) : "", spending);
    if (nesting == 0 && child(document, "Attachments"))
        out.invoiceXml = readInvoiceXml(package, Package::resolve(docFolder, textOf(child(document, "Attachments"))), spending);

    const std::vector<pugi::xml_node> pageList = children(child(document, "Pages"), "Page");
    if (pageList.empty()) fail("OFD文件已损坏：文档中没有页面");
    if (pageList.size() > kMaxPages) fail("不支持的OFD内容：页数超过" + std::to_string(kMaxPages));

    ObjectDrawer drawer(pdf, fonts, package, res, spending);
    // Templates and annotation files are parsed once however many pages or entries name them.
    std::map<std::string, std::unique_ptr<pugi::xml_document>> parts;
    const auto part = [&](const std::string& path) -> const pugi::xml_document& {
        // A failed parse throws, so the pointer is set whenever the reference is returned. The map
        // owns the documents, and adding further parts does not move them, so nodes collected from
        // one stay valid.
        auto& doc = parts[path];
        if (!doc) doc = package.xml(path);
        return *doc;
    };
    // Seal pictures and seal documents are drawn once however often, and by however many signatures,
    // they are stamped.
    std::map<std::string_view, std::optional<Picture>> sealPictures;
    for (const pugi::xml_node& entry : pageList) {
        spending.elements();
        if (out.pages.size() >= pageLimit) break;
        const std::string pagePath = Package::resolve(docFolder, entry.attribute("BaseLoc").value());
        std::unique_ptr<pugi::xml_document> pageXml = package.xml(pagePath);
        const pugi::xml_node page = pageXml->document_element();
        // Page resources go into the same tables as the document's, so they also remain visible to
        // the pages after this one and replace entries with equal IDs.
        for (const pugi::xml_node& r : children(page, "PageRes")) load(Package::resolve(Package::folderOf(pagePath), textOf(r)));
        std::optional<Box> area = boxOf(textOf(child(child(page, "Area"), "PhysicalBox")));
        if (!area) area = docArea;
        // Last resort after the page's own area and the document's: A4 upright, in millimetres.
        if (!area) area = Box{0, 0, 210, 297};
        if (!(area->w > 0.1 && area->h > 0.1 && area->w <= kMaxPageSideMm && area->h <= kMaxPageSideMm))
            fail("不支持的OFD内容：页面尺寸超出范围");

        // Layers beneath, among and above the page's own: templates' before the page's at each level.
        std::vector<std::pair<ZOrder, pugi::xml_node>> layers;
        for (const pugi::xml_node& use : children(page, "Template")) {
            spending.elements();
            auto t = templates.find(use.attribute("TemplateID").value());
            // A template that is not declared, or whose file is absent, is skipped and the page is
            // drawn without it.
            if (t == templates.end() || !package.find(t->second.path)) continue;
            const pugi::xml_document& doc = part(t->second.path);
            // The page's own ZOrder for a template overrides the one in the template's
            // declaration.
            const ZOrder z = use.attribute("ZOrder") ? zOrderOf(use.attribute("ZOrder").value()) : t->second.z;
            for (const pugi::xml_node& layer : children(child(doc.document_element(), "Content"), "Layer")) layers.emplace_back(z, layer);
        }
        for (const pugi::xml_node& layer : children(child(page, "Content"), "Layer"))
            layers.emplace_back(zOrderOf(layer.attribute("Type").value()), layer);
        // The sort must be stable: templates were added first, and equal levels have to keep that
        // order. A Body template still ends up above a Background layer of the page.
        std::stable_sort(layers.begin(), layers.end(), [](const auto& l, const auto& r) { return l.first < r.first; });

        DrawnPage drawn{area->w, area->h, {}};
        // Objects sit on the physical box's own origin.
        if (area->x != 0 || area->y != 0) drawn.canvas.ops += Matrix::translate(-area->x, -area->y).cm();
        for (const auto& [z, layer] : layers) drawer.drawChildren(drawn.canvas, layer, layer, 0);

        const std::string pageId = entry.attribute("ID").value();
        if (auto a = annotations.find(pageId); a != annotations.end()) {
            for (const std::string& file : a->second) {
                spending.elements();
                if (!package.find(file)) continue;
                for (const pugi::xml_node& annot : children(part(file).document_element(), "Annot")) {
                    spending.elements();
                    // Only the exact text "false" hides an annotation; without the attribute it is
                    // drawn.
                    if (std::string_view(annot.attribute("Visible").value()) == "false") continue;
                    if (std::string_view(annot.attribute("Print").value()) == "false") continue;
                    const pugi::xml_node appearance = child(annot, "Appearance");
                    const Box at = boxOf(appearance.attribute("Boundary").value()).value_or(Box{});
                    // Objects of an appearance are placed relative to the corner of its boundary.
                    // The q and Q pair confines that shift to this annotation, so the next one
                    // starts from the page's origin again.
                    drawn.canvas.ops += "q\n" + Matrix::translate(at.x, at.y).cm();
                    drawer.drawChildren(drawn.canvas, appearance, pugi::xml_node(), 0);
                    drawn.canvas.ops += "Q\n";
                }
            }
        }

        // Seals are painted after the layers and annotations, so they lie on top.
        if (auto s = seals.find(pageId); s != seals.end()) {
            for (const Seal& seal : s->second) {
                spending.elements();
                // The key is a view of the picture bytes, which the shared pointers in seals keep
                // alive throughout. Signatures with identical bytes share one entry. A seal that
                // could not be read leaves an empty entry, so it is not tried again at the next
                // stamp.
                auto [drawnSeal, fresh] = sealPictures.try_emplace(seal.picture->data);
                std::optional<Picture>& picture = drawnSeal->second;
                if (fresh && seal.picture->ofd) {
                    // The catch tells a spent budget from a damaged seal by message text alone, so
                    // kTooComplex must stay reserved for the budget. The inner package can go once
                    // drawing is done, since the form lives in pdf.
                    try {
                        const Package inner = Package::open(seal.picture->data, spending);
                        DrawnDocument sealDoc = drawDocument(pdf, fonts, inner, spending, nesting + 1, 1);
                        picture = formOf(pdf, sealDoc.pages.front());
                    } catch (const Failure& f) {
                        // Past the budget the whole document is refused; a seal that is only damaged is left out.
                        if (f.message == kTooComplex) throw;
                        std::fprintf(stderr, "OFD seal drawn as OFD could not be read\n");
                    }
                } else if (fresh) {
                    picture = pictureOf(pdf, seal.picture->data, spending);
                }
                if (!picture) continue;
                drawn.canvas.ops += "q\n";
                // The clip is shifted by the boundary's corner: boundary x 100 and clip x 5 start
                // the visible part at 105. It is set after q so that Q lifts it again. A clip
                // without area is ignored and the whole picture shows.
                if (seal.clip && seal.clip->w > 0 && seal.clip->h > 0)
                    drawn.canvas.ops += pdfNumber(seal.boundary.x + seal.clip->x) + ' ' + pdfNumber(seal.boundary.y + seal.clip->y) + ' ' +
                                        pdfNumber(seal.clip->w) + ' ' + pdfNumber(seal.clip->h) + " re W n\n";
                drawer.placePicture(drawn.canvas, *picture, seal.boundary);
                drawn.canvas.ops += "Q\n";
            }
        }
        out.pages.push_back(std::move(drawn));
    }
    if (drawer.paintedObjects() == 0) fail("OFD文件已损坏：页面上没有可显示的内容");
    return out;
}

}  // namespace ofd

Result<OfdConversion> convertOfdToPdf(std::string_view bytes, const ImportBudget& budget) {
    try {
        QPDF pdf;
        pdf.emptyPDF();
        ofd::PdfFonts fonts(pdf);
        ofd::Spending spending(budget);
        const ofd::Package package = ofd::Package::open(bytes, spending);
        ofd::DrawnDocument doc = ofd::drawDocument(pdf, fonts, package, spending, 0, ofd::kMaxPages);
        // The outer document and its seals share these fonts, so they are finished only after all
        // drawing has returned.
        fonts.finish();
        QPDFPageDocumentHelper pages(pdf);
        // Points per millimetre, from 72 points and 25.4 mm to the inch: about 2.8346, so an A4
        // page of 210 by 297 mm becomes about 595.276 by 841.89 points.
        constexpr double k = 72.0 / 25.4;
        for (const ofd::DrawnPage& drawn : doc.pages) {
            const double width = drawn.width * k, height = drawn.height * k;
            QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
            page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
            QPDFObjectHandle box = QPDFObjectHandle::newArray();
            for (double v : {0.0, 0.0, width, height}) box.appendItem(QPDFObjectHandle::newReal(v, 3));
            page.replaceKey("/MediaBox", box);
            page.replaceKey("/Resources", drawn.canvas.resources());
            // OFD's millimetres with y down become points with y up once, here.
            const std::string content = "q\n" + ofd::Matrix{k, 0, 0, -k, 0, height}.cm() + drawn.canvas.ops + "Q\n";
            // In the content's matrix y becomes height minus k times y, so OFD's y = 0 lies at the
            // top edge and the page's full height at 0. The box can start at 0 0 because
            // drawDocument has already moved the physical box's corner to the origin.
            page.replaceKey("/Contents", pdf.newStream(content));
            pages.addPage(QPDFPageObjectHelper(page), false);
        }
        QPDFWriter writer(pdf);
        writer.setOutputMemory();
        // The file ID is derived from the content instead of the time, so it does not change
        // merely because the conversion is run again.
        writer.setDeterministicID(true);
        writer.write();
        std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
        OfdConversion out;
        // Copies the bytes out, because the buffer is released when this function returns.
        out.pdf.assign(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
        out.customData = std::move(doc.customData);
        out.invoiceXml = std::move(doc.invoiceXml);
        return out;
    } catch (const ofd::Failure& f) {
        // The message was written for the user by fail and is passed on as it is.
        return Error(f.message);
    } catch (const std::exception& e) {
        // Other exceptions, such as those qpdf throws, carry technical text, so it goes to stderr
        // and the user gets a general message.
        std::fprintf(stderr, "OFD conversion: %s\n", e.what());
        return Error("OFD文件已损坏，无法转换为PDF");
    }
}

}  // namespace tq
