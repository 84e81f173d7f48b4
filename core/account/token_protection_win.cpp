#ifdef _WIN32
// Windows: the user-scoped system data protection; no key file of our own.
#include "core/account/token_protection.h"

#include <windows.h>
#include <dpapi.h>

#include "core/base/base64.h"

namespace tq {

Result<std::string> protectAccessToken(const std::string&, const std::string& token) {
    DATA_BLOB in{static_cast<DWORD>(token.size()), reinterpret_cast<BYTE*>(const_cast<char*>(token.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return Error("加密令牌失败: 错误码 " + std::to_string(GetLastError()));
    }
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return base64Encode(bytes);
}

namespace {

// Every blob of the system's data protection starts with its version (1) and provider identifier
// {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}. Wine's data protection writes "Wine Crypt32 ok" in the
// identifier's place; the program run under Wine keeps its sign-in too.
constexpr size_t kBlobHeaderSize = 20;
constexpr unsigned char kBlobHeaders[][kBlobHeaderSize] = {
    {0x01, 0x00, 0x00, 0x00, 0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15, 0xd1, 0x11, 0x8c, 0x7a, 0x00, 0xc0, 0x4f, 0xc2, 0x97,
     0xeb},
    {0x01, 0x00, 0x00, 0x00, 'W', 'i', 'n', 'e', ' ', 'C', 'r', 'y', 'p', 't', '3', '2', ' ', 'o', 'k', 0x00},
};

bool startsLikeBlob(const std::string& raw) {
    if (raw.size() <= kBlobHeaderSize) return false;
    for (const auto& header : kBlobHeaders) {
        if (raw.compare(0, kBlobHeaderSize, reinterpret_cast<const char*>(header), kBlobHeaderSize) == 0) return true;
    }
    return false;
}

}  // namespace

StoredToken unprotectAccessToken(const std::string&, const std::string& stored) {
    const StoredToken clear{StoredToken::Clear, stored};
    auto raw = base64Decode(stored);
    if (!raw.ok() || !startsLikeBlob(*raw)) return clear;
    DATA_BLOB in{static_cast<DWORD>(raw->size()), reinterpret_cast<BYTE*>(raw->data())};
    DATA_BLOB out{};
    // A protected blob that does not open (another user, a reinstalled system) can never be read again.
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return {StoredToken::Lost, {}};
    }
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return {StoredToken::Protected, std::move(plain)};
}

}  // namespace tq
#endif  // _WIN32
