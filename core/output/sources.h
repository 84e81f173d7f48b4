#pragma once
// The files a plan names, as the merged document draws them.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "core/output/geometry.h"
#include "core/service/api_client.h"

namespace tq::output {

enum class SourceKind { PDF, PNG, JPEG };

struct Source {
    InvoiceFileSource info;  // its Bytes: the host's copy of the file
    SourceKind kind = SourceKind::PDF;
    bool drawn = false;  // some slot draws the file itself (not an image sent for it)
    bool unreadable = false;
    std::unique_ptr<QPDF> pdf;  // kept until the document is written: copied streams read from it
    std::vector<QPDFPageObjectHelper> pages;
    std::map<int, Drawable> copiedPages;  // in the output, by page number
    std::optional<Drawable> image;        // in the output
};

// Opens a PDF source, checked whole, with its printable annotations made page content; false when
// qpdf cannot take it (it is then drawn from the page's renderings).
bool openPDF(Source& s);

// The page as a form XObject in `out`, showing exactly its visible area the right way up; throws
// when the page or anything it draws with does not read.
Drawable copyPage(QPDF& out, Source& s, int pageNumber);

// The picture source as an image in `out`, made once.
std::optional<Drawable> sourceImage(QPDF& out, Source& s);

// The file as the user knows it.
std::string sourceName(const InvoiceFileSource& info);

}  // namespace tq::output
