#pragma once
// PNG files and the page's renderings drawn into the merged PDF. No Qt here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace tq {

struct PngImage {
    QPDFObjectHandle xobject;  // an /Image XObject stream in `out`
    uint32_t width = 0, height = 0;
};

// A PNG as an image XObject whose pixels are decoded only when the document is written, row by row
// straight into the writer (nothing but the PNG bytes held until then): 8 bits per component,
// grey kept /DeviceGray, colour /DeviceRGB, palette expanded, tRNS and alpha composited over white
// in sRGB values as a browser shows it. nullopt when the header does not read or the image has more
// than 1e8 pixels or a zero side.
std::optional<PngImage> pngImage(QPDF& out, std::shared_ptr<const std::string> bytes);

}  // namespace tq
