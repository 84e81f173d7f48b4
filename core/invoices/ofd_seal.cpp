// The seal picture inside an SES signature value or seal. Both versions of the structure carry it as
// a SEQUENCE of { type IA5String, data OCTET STRING, width INTEGER, height INTEGER }, at different
// depths; the DER tree is walked (bounded) for the first such sequence instead of following either
// version's full layout, so a producer's extra fields do not matter.
#include <openssl/asn1.h>

#include "core/invoices/ofd_internal.h"

namespace tq::ofd {

namespace {

struct Element {
    int tag = 0, cls = 0;
    bool constructed = false;
    const unsigned char* content = nullptr;
    long length = 0;
};

// The elements directly inside [p, p + length); nothing when they do not parse.
std::optional<std::vector<Element>> elements(const unsigned char* p, long length) {
    std::vector<Element> out;
    while (length > 0) {
        const unsigned char* start = p;
        Element e;
        const int ret = ASN1_get_object(&p, &e.length, &e.tag, &e.cls, length);
        if ((ret & 0x80) || ret == 0x21) return std::nullopt;  // damaged, or of indefinite length
        const long header = long(p - start);
        if (e.length < 0 || e.length > length - header) return std::nullopt;
        e.constructed = (ret & V_ASN1_CONSTRUCTED) != 0;
        e.content = p;
        out.push_back(e);
        p += e.length;
        length -= header + e.length;
        if (out.size() > 10000) return std::nullopt;
    }
    return out;
}

bool isText(const Element& e) {
    return e.cls == V_ASN1_UNIVERSAL && (e.tag == V_ASN1_IA5STRING || e.tag == V_ASN1_UTF8STRING || e.tag == V_ASN1_PRINTABLESTRING ||
                                         e.tag == V_ASN1_VISIBLESTRING);
}

std::optional<SealPicture> search(const unsigned char* p, long length, int depth) {
    if (depth > 24) return std::nullopt;
    const std::optional<std::vector<Element>> items = elements(p, length);
    if (!items) return std::nullopt;
    const std::vector<Element>& e = *items;
    if (e.size() >= 2 && isText(e[0]) && !e[0].constructed && e[1].cls == V_ASN1_UNIVERSAL && e[1].tag == V_ASN1_OCTET_STRING &&
        !e[1].constructed && e[1].length > 0 && (e.size() < 3 || e[2].tag == V_ASN1_INTEGER)) {
        // The declared type (png, jpg, ofd …) is not trusted: the bytes say what they are.
        SealPicture picture{false, std::string(reinterpret_cast<const char*>(e[1].content), size_t(e[1].length))};
        picture.ofd = picture.data.compare(0, 2, "PK") == 0;
        return picture;
    }
    for (const Element& x : e) {
        // Some producers wrap the seal in an OCTET STRING: looked into when it holds a SEQUENCE.
        const bool wrapped = !x.constructed && x.tag == V_ASN1_OCTET_STRING && x.length > 2 && x.content[0] == 0x30;
        if (x.constructed || wrapped)
            if (std::optional<SealPicture> found = search(x.content, x.length, depth + 1)) return found;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SealPicture> sealPicture(std::string_view der) {
    if (der.empty() || der.size() > (64u << 20)) return std::nullopt;
    return search(reinterpret_cast<const unsigned char*>(der.data()), long(der.size()), 0);
}

}  // namespace tq::ofd
