#pragma once
// The preview's page images, drawn by the host from the file it holds: a PDF page with Qt PDF, a
// picture decoded straight at the size asked (a JPEG's decoder scales while it decodes).
#include <QByteArray>
#include <optional>
#include <string_view>

namespace tq {

struct PageImage {
    QByteArray bytes;
    QByteArray mimeType;  // image/jpeg, or image/png for a PNG picture (it may be transparent)
};

// Page `pageNo` (from 1) of the file, its longest edge `edge` pixels (a picture is never enlarged),
// as the page shows it: a PDF page turned by its /Rotate and over white paper, a picture turned as
// its EXIF orientation says. Nothing when the file cannot be drawn.
std::optional<PageImage> drawPageImage(std::string_view bytes, std::string_view mimeType, int pageNo, int edge);

}  // namespace tq
