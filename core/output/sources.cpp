// The files a plan draws: each PDF opened, its seals flattened and checked whole before its pages are
// first copied; each picture made an image once.
#include "core/output/sources.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "core/output/images.h"

namespace tq::output {

namespace {

// Invoices nest a few levels deep; qpdf walks page trees and copies objects recursively, so a file
// nested deeper than this is drawn from the page's renderings instead.
constexpr size_t kMaxNesting = 200;

// Walks from `top` through what `next` hands on of each object, each indirect object once, without
// recursion (qpdf's own walks recurse as deep as a file nests); throws past kMaxNesting levels.
template <class Next>
void walkWithin(QPDFObjectHandle top, Next next) {
    std::vector<std::pair<QPDFObjectHandle, size_t>> todo{{top, 1}};
    std::set<QPDFObjGen> seen;
    while (!todo.empty()) {
        auto [o, depth] = todo.back();
        todo.pop_back();
        if (depth > kMaxNesting) throw std::runtime_error("nested too deeply");
        if (o.isIndirect() && !seen.insert(o.getObjGen()).second) continue;
        next(o, [&todo, depth = depth](QPDFObjectHandle child) { todo.emplace_back(child, depth + 1); });
    }
}

// The page tree, walked before qpdf walks it.
void checkPageTree(QPDF& pdf) {
    walkWithin(pdf.getRoot().getKey("/Pages"), [](QPDFObjectHandle node, auto hand) {
        QPDFObjectHandle kids = node.isDictionary() ? node.getKey("/Kids") : QPDFObjectHandle::newNull();
        if (kids.isArray()) {
            for (QPDFObjectHandle kid : kids.aitems()) hand(kid);
        }
    });
}

// Everything `top` draws with: nested within kMaxNesting, and every stream's data decodes as the
// writer will decode it. Throws on the first fault, so that a file that would break the writer is
// found while it can still be left out on its own.
void checkDrawable(QPDFObjectHandle top) {
    walkWithin(top, [](QPDFObjectHandle o, auto hand) {
        if (o.isStream()) {
            Pl_Discard discard;
            if (!o.pipeStreamData(&discard, nullptr, 0, qpdf_dl_generalized, true, false))
                throw std::runtime_error("stream data does not decode");
            hand(o.getDict());
        } else if (o.isDictionary()) {
            for (auto& item : o.ditems()) hand(item.second);
        } else if (o.isArray()) {
            for (QPDFObjectHandle item : o.aitems()) hand(item);
        }
    });
}

// The pages a save has checked whole, by the host's copy of their file: held bytes never change, so
// a later save or print copies those pages without decoding every stream again. An entry goes with
// the copy (its row removed).
class CheckedPages {
public:
    bool has(const std::shared_ptr<const std::string>& bytes, int page) {
        std::lock_guard lock(mu_);
        auto it = pages_.find(bytes);
        return it != pages_.end() && it->second.count(page);
    }
    void add(const std::shared_ptr<const std::string>& bytes, int page) {
        std::lock_guard lock(mu_);
        std::erase_if(pages_, [](const auto& entry) { return entry.first.expired(); });
        pages_[bytes].insert(page);
    }

private:
    std::mutex mu_;
    std::map<std::weak_ptr<const std::string>, std::set<int>, std::owner_less<>> pages_;
};

CheckedPages checkedPages;

}  // namespace

// Opens a PDF source and gets its pages ready to copy: printable annotation appearances (the seals)
// become page content, as the page shows them with its print intent; links and pop-ups are dropped
// first, since they are never printed. A form that asks viewers to make its appearances gets them
// made first: qpdf leaves every widget, signature seals too, off the page while that is asked.
bool openPDF(Source& s) {
    try {
        s.pdf = std::make_unique<QPDF>();
        s.pdf->setSuppressWarnings(true);
        s.pdf->processMemoryFile(s.info.Name.c_str(), s.info.Bytes->data(), s.info.Bytes->size());
        checkPageTree(*s.pdf);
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
    // Viewers take /Rotate only in whole quarters; any other angle shows the page unturned.
    const Matrix turn = rotate % 90 == 0 ? quarterTurns(rotate / 90) : Matrix{};

    // Without transformations: qpdf's form takes the trim box as its bounds, the visible area is the
    // crop box, and the rotation is set here from the normalised angle.
    QPDFObjectHandle form = page.getFormXObjectForPage(false);
    if (!checkedPages.has(s.info.Bytes, pageNumber)) {
        checkDrawable(form);
        checkedPages.add(s.info.Bytes, pageNumber);
    }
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
    if (!s.image) s.image = s.kind == SourceKind::PNG ? pngDrawable(out, s.info.Bytes) : jpegDrawable(out, *s.info.Bytes);
    return s.image;
}

std::string sourceName(const InvoiceFileSource& info) { return info.Name.empty() ? info.ID : info.Name; }

}  // namespace tq::output
