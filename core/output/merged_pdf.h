#pragma once
// core/output: the merged document drawn from the held files. It includes core/base and core/service
// only (nothing of the page's App: app/output_methods.cpp saves and prints what it builds).
//
// The merged PDF: the page lays the invoices out on sheets and sends the plan; the host draws every
// sheet as one vector page from the imported files themselves (text stays text, seals are kept) and
// saves or prints the document. No Qt here.
//
// Plan (PDF points, origin at a sheet's top-left corner, y downwards):
//   {"sheets": [{"width", "height",
//                "slots": [{"file": id, "page": 1-based, "x", "y", "w", "h", "turn": 0-3, "image"?: base64 PNG}],
//                "lines": [{"x1", "y1", "x2", "y2"}], "lineWidth", "lineColor": "#rrggbb",
//                "lineDash"?: [drawn, left out, …],
//                "texts"?: [{"x", "y" (baseline), "size", "text", "align": "left"|"center"|"right"}]}]}
// "texts" are drawn in black in one embedded subset of a CJK font (sheet_text.h).
// A slot shows the page's visible area, as a viewer shows it (/Rotate), fitted into its box; turned
// by "turn" quarter turns clockwise beyond that, the box being the turned footprint. "image" stands
// for the page when the host could not draw the file itself.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/output/plan.h"
#include "core/service/api_client.h"
#include "core/base/error.h"

namespace tq {

using SourceLookup = std::function<std::optional<InvoiceFileSource>(const std::string& id)>;

struct MergedPdf {
    // Files the host cannot draw whose slots carry no image, in plan order; when not empty, `bytes`
    // is empty.
    std::vector<std::string> needImages;
    std::string bytes;  // the whole document
};

// Builds the whole document in memory from the host's copies of the files the plan names. A file
// qpdf cannot take whole (damaged streams, nesting too deep) is asked back as the page's renderings
// and never stops the others. Runs on a thread of its own with a large stack.
Result<MergedPdf> buildMergedPdf(const MergedPlan& plan, const SourceLookup& lookup);

// The pages of `pdf` that a print dialog's page ranges name (1-based, inclusive), in document order;
// pages past the end are left out. No ranges: the document as it is. Refused when no page is left.
Result<std::string> selectPdfPages(const std::string& pdf, const std::vector<std::pair<int, int>>& ranges);

// Samples (width × height) of the images each page of `pdf` draws, its forms' images included, each
// image counted once per page; empty when the document does not read. Printing as pictures renders a
// page with big images in fewer bands, since every band decodes them again.
std::vector<uint64_t> pageImageSamples(std::string_view pdf);

// The IPP media name of the paper the first page of `pdf` is (A5 either way round:
// "iso_a5_148x210mm"; anything else, or a document that does not read: "iso_a4_210x297mm").
std::string paperMedia(std::string_view pdf);

// The reply of App::SaveMergedPdf and App::PrintMergedPdf.
struct MergedPdfReply {
    std::vector<std::string> NeedImages;
    std::string HistoryNotice;  // why the invoices were not recorded as printed or saved
};
template <class Json>
void to_json(Json& j, const MergedPdfReply& r) {
    j = Json{{"needImages", r.NeedImages}};
    if (!r.HistoryNotice.empty()) j["historyNotice"] = r.HistoryNotice;
}

}  // namespace tq
