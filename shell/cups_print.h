#pragma once
// Printing through a CUPS print service: the merged document itself goes to the queue as
// application/pdf, the print dialog's choices as job attributes, and the job is followed until the
// printer has it. No Qt here. Built where libcups is (cups_print_cups.cpp); elsewhere
// cups_print_none.cpp answers that no destination takes PDF, so every print goes as pictures.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace tq {

struct CupsJobOptions {
    enum class Sides { OneSided, LongEdge, ShortEdge };
    std::string destination;  // the CUPS queue (or IPP Everywhere printer) name
    std::string title;
    int copies = 1;
    bool collate = true;
    Sides sides = Sides::OneSided;
    std::vector<std::pair<int, int>> pageRanges;  // 1-based, inclusive; empty = every page
    bool grey = false;
    std::string media = "iso_a4_210x297mm";  // IPP media name of the document's paper
};

enum class CupsOutcome {
    Sent,       // the printer has the job (processing, completed, or taken by a remote queue)
    Cancelled,  // `cancelled` said so: the job was cancelled at the service
    NotPdf,     // a destination that does not take PDF (every scheduler queue does; without libcups, none):
                // print it as pictures
};

// Sends `pdf` (every page; the chosen ones are named in the job's page-ranges, or cut out here when
// the destination cannot take page-ranges) as one job, streamed from memory. `cancelled` is asked
// between chunks and while the job is followed. A failure reads "打印失败：" and the service's reason
// in Chinese; the service's English goes to stderr. Blocks; any thread but the GUI's.
Result<CupsOutcome> printThroughCups(const std::string& pdf, const CupsJobOptions& options,
                                     const std::function<bool()>& cancelled);

// "打印失败：" and a Chinese text for an IPP status (ipp_status_t) or printer/job state reason
// keyword; a generic Chinese text for one it does not know. Where libcups is only.
std::string cupsStatusText(int ippStatus);
std::string cupsReasonText(const std::string& keyword);

}  // namespace tq
