#include "core/invoices/ofd.h"

namespace tq {

Result<OfdConversion> convertOfdToPdf(std::string_view) { return Error("暂不支持OFD文件"); }

}  // namespace tq
