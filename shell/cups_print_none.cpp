// Without libcups (Windows): no destination is a CUPS one, every print goes through the raster path.
#include "shell/cups_print.h"

namespace tq {

Result<CupsOutcome> printThroughCups(const std::string&, const CupsJobOptions&, const std::function<bool()>&) {
    return CupsOutcome::NotPdf;
}

}  // namespace tq
