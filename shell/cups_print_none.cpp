// Without libcups (Windows): no destination is a CUPS one, every print goes through the raster path.
#include "shell/cups_print.h"

namespace tq {

Result<CupsOutcome> printThroughCups(const std::string&, const CupsJobOptions&, const std::function<bool()>&) {
    return CupsOutcome::NotPdf;
}

std::string cupsStatusText(int) { return "打印失败：打印服务拒绝了打印作业"; }
std::string cupsReasonText(const std::string&) { return "打印失败：打印机报告了错误"; }

}  // namespace tq
