/*
 * Trims UTF-8 text at both ends by whole characters and lower-cases ASCII letters. trimSpace walks
 * forward with spaceAt, then backward with spaceBefore, which finds a character's start by trying
 * lengths; both give byte counts, so a cut takes away whole white-space sequences.
 */
#include "core/base/text_trim.h"

#include <cstddef>

namespace tq {

namespace {

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character that starts at `i`, or 0.
size_t spaceAt(std::string_view s, size_t i) {
    // char may be signed; without the cast 0xC2 could read as a negative number and match none of
    // the constants below.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if (isAsciiSpace(b(i))) return 1;
    if (b(i) == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;  // NEL, NBSP
    if (i + 2 < s.size()) {
        const unsigned c0 = b(i), c1 = b(i + 1), c2 = b(i + 2);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                       // U+1680
        if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;                                                              // U+2000..200A, 2028, 2029, 202F
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                       // U+205F
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                       // U+3000
    }
    return 0;
}

// Length of the white-space character that ends just before `end`, or 0.
size_t spaceBefore(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        // The length must match exactly: for E3 80 80 the tries at 1 and 2 start on a continuation
        // byte and give 0, and the try at 3 gives 3.
        if (spaceAt(s, end - len) == len) return len;
    }
    return 0;
}

}  // namespace

std::string trimSpace(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end) {
        const size_t n = spaceAt(text.substr(0, end), begin);
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        // The view is cut at both ends, so a character already taken by the first loop is not
        // looked at again.
        const size_t n = spaceBefore(text.substr(begin, end - begin), end - begin);
        if (n == 0) break;
        end -= n;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string toLowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace tq
