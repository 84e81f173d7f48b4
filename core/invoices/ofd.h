#pragma once
// OFD documents (GB/T 33190), as the tax platform issues invoices: converted once, at import, into a
// PDF held in memory, so that from then on an OFD invoice is read, shown, printed and merged as any
// PDF is, its text still text.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/import_budget.h"

namespace tq {

struct OfdConversion {
    std::string pdf;  // every page of the document, in order
    // What the document says of itself (OFD.xml's CustomData), name → value, in document order.
    std::vector<std::pair<std::string, std::string>> customData;
    // The invoice's own XML when the document carries it as an attachment; empty otherwise.
    std::string invoiceXml;
};

// Converts the OFD container `ofd`. A document that cannot be read or drawn fails with one Chinese
// reason for its row; one that spends more than `budget` fails as "OFD文件过于复杂，无法导入".
Result<OfdConversion> convertOfdToPdf(std::string_view ofd, const ImportBudget& budget = {});

}  // namespace tq
