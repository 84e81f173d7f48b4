/*
 * Turns bytes into base64 text and back. The encoder packs three bytes into a 24-bit number and
 * cuts it into four 6-bit indexes; the decoder looks each character up in a table built from the
 * same alphabet and writes three bytes once four values are collected. Decoding stops at the first
 * bad character and reports its position.
 */
#include "core/base/base64.h"

#include <array>
#include <cstdint>

namespace tq {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> t{};
    // -1 marks a byte outside the alphabet; 0 could not, as it is the value of "A".
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kDecode = makeDecodeTable();

// `pos` counts from zero and includes skipped line breaks.
Error invalidAt(size_t pos) {
    return Error("无效的 base64 数据：第 " + std::to_string(pos) + " 个字节处格式错误");
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, so "TWFu".
        const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    // A single "M" leaves 19 and 16, so "TQ==".
    if (rest == 1) {
        const uint32_t v = at(i) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

Result<std::string> base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t quad[4];
    int filled = 0;
    size_t i = 0;
    const auto skipBreaks = [&] {
        while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    };
    while (true) {
        skipBreaks();
        if (i >= text.size()) break;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // Padding may only complete the last group: "xx==" or "xxx=".
            if (filled < 2) return invalidAt(i);
            ++i;
            // Two collected digits need a second "=", three need just the one already read.
            if (filled == 2) {
                skipBreaks();
                if (i >= text.size() || text[i] != '=') return invalidAt(i);
                ++i;
            }
            skipBreaks();
            // Only line breaks may follow the padding.
            if (i < text.size()) return invalidAt(i);
            if (filled == 2) {
                // For "TQ==", 19 << 2 | 16 >> 4 is 77, the "M" again.
                out += static_cast<char>(quad[0] << 2 | quad[1] >> 4);
            } else {
                out += static_cast<char>(quad[0] << 2 | quad[1] >> 4);
                out += static_cast<char>((quad[1] & 15) << 4 | quad[2] >> 2);
            }
            return out;
        }
        const int8_t v = kDecode[c];
        if (v < 0) return invalidAt(i);
        quad[filled++] = static_cast<uint32_t>(v);
        ++i;
        if (filled == 4) {
            out += static_cast<char>(quad[0] << 2 | quad[1] >> 4);
            out += static_cast<char>((quad[1] & 15) << 4 | quad[2] >> 2);
            out += static_cast<char>((quad[2] & 3) << 6 | quad[3]);
            filled = 0;
        }
    }
    // Text without its padding ends up here: "TQ" fails at position 2.
    if (filled != 0) return invalidAt(text.size());
    return out;
}

}  // namespace tq
