/*
 * Encrypts the token with CryptProtectData and writes the blob as base64; reading undoes the two
 * steps in reverse order. Neither function uses its folder argument or keeps state between calls.
 */
#ifdef _WIN32
// Windows: the user-scoped system data protection; no key file of our own.
#include "clientlib/auth/token_protection.h"

#include <windows.h>
#include <dpapi.h>

#include "clientlib/auth/base64.h"

namespace tq {

Result<std::string> protectAccessToken(const std::string&, const std::string& token) {
    DATA_BLOB in{static_cast<DWORD>(token.size()), reinterpret_cast<BYTE*>(const_cast<char*>(token.data()))};
    DATA_BLOB out{};
    // With CRYPTPROTECT_UI_FORBIDDEN the call fails instead of showing a prompt.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return Error("加密令牌失败: 错误码 " + std::to_string(GetLastError()));
    }
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // The system allocated this buffer, so it is released with LocalFree, after its bytes were
    // copied.
    LocalFree(out.pbData);
    return base64Encode(bytes);
}

std::optional<std::string> unprotectAccessToken(const std::string&, const std::string& stored) {
    auto raw = base64Decode(stored);
    // Empty text decodes without error to zero bytes, hence the second test.
    if (!raw.ok() || raw->empty()) return std::nullopt;
    DATA_BLOB in{static_cast<DWORD>(raw->size()), reinterpret_cast<BYTE*>(raw->data())};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return std::nullopt;
    }
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
}

}  // namespace tq
#endif  // _WIN32
