/*
 * Hashes bytes with SHA-256 and draws random identifiers, both through OpenSSL, and passes the raw
 * result to hexDigits for its text form.
 */
#include "core/base/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace tq {

std::string hexDigits(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // High half first, so 0x4D becomes "4d"; the unsigned view keeps bytes from 0x80 up from
        // giving a negative index.
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Failure shows as an empty string, where a digest has 64 characters.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
    return hexDigits(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<std::string> randomHex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return Error("无法生成随机标识");
    return hexDigits(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

}  // namespace tq
