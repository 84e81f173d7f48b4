#ifndef _WIN32
#include "core/account/token_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/base/base64.h"
#include "core/base/file_io.h"

namespace tq {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kKeyFileName = "auth_token.key";
// Binds the ciphertext to its use, so a value made for something else never unprotects as a token.
constexpr std::string_view kAssociatedData = "tq_auth/accessToken/v1";

std::mutex keyFileMu;

std::optional<std::string> readKeyFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string key(kKeySize + 1, '\0');
    size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != kKeySize) return std::nullopt;
    key.resize(kKeySize);
    return key;
}

Error writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(systemReason(errno));
        done += static_cast<size_t>(n);
    }
    return {};
}

// The user's key; made on first use. A damaged key file (wrong length) is replaced.
Result<std::string> loadOrCreateKey(const std::string& configDir) {
    std::lock_guard lock(keyFileMu);
    std::string path = (std::filesystem::path(configDir) / kKeyFileName).string();
    if (auto key = readKeyFile(path)) return *key;

    std::string key(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(kKeySize)) != 1) {
        return Error("系统随机数不可用");
    }
    // Written beside the final name and then moved into place, so another copy of the program never
    // reads half a key.
    std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error(systemReason(errno));
    Error werr = writeAll(fd, key);
    if (!werr && ::fsync(fd) != 0) werr = Error(systemReason(errno));
    ::close(fd);
    if (werr) {
        ::unlink(tmp.c_str());
        return werr;
    }
    if (::link(tmp.c_str(), path.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return key;
    }
    int linkErr = errno;
    if (linkErr == EEXIST) {
        if (auto existing = readKeyFile(path)) {  // another copy of the program was quicker
            ::unlink(tmp.c_str());
            return *existing;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Error(systemReason(err));
    }
    return key;
}

}  // namespace

Result<std::string> protectAccessToken(const std::string& configDir, const std::string& token) {
    auto key = loadOrCreateKey(configDir);
    if (!key) return Error("读取令牌密钥失败: " + key.error().message());

    std::string out(kNonceSize + token.size() + kTagSize, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return Error("系统随机数不可用");

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return Error("加密令牌失败");
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                 nonce) == 1;
    int len = 0;
    ok = ok && EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                                 static_cast<int>(kAssociatedData.size())) == 1;
    auto* ct = nonce + kNonceSize;
    ok = ok && EVP_EncryptUpdate(ctx, ct, &len, reinterpret_cast<const unsigned char*>(token.data()),
                                 static_cast<int>(token.size())) == 1;
    int fin = 0;
    ok = ok && EVP_EncryptFinal_ex(ctx, ct + len, &fin) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), ct + token.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Error("加密令牌失败");
    return base64Encode(out);
}

StoredToken unprotectAccessToken(const std::string& configDir, const std::string& stored) {
    const StoredToken clear{StoredToken::Clear, stored};
    auto raw = base64Decode(stored);
    if (!raw.ok() || raw->size() < kNonceSize + kTagSize + 1) return clear;
    std::optional<std::string> key;
    {
        std::lock_guard lock(keyFileMu);
        key = readKeyFile((std::filesystem::path(configDir) / kKeyFileName).string());
    }
    // Shaped like a protected token, with no usable key to open it: nothing can ever read it again.
    if (!key) return {StoredToken::Lost, {}};

    const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data());
    size_t ctSize = raw->size() - kNonceSize - kTagSize;
    const auto* ct = nonce + kNonceSize;
    std::string tag = raw->substr(kNonceSize + ctSize);
    std::string plain(ctSize, '\0');

    // From here on the value is taken as protected: one that does not open with the key there (a key
    // restored from elsewhere, a damaged value) is as lost as one whose key is gone, and is never
    // sent as a token.
    const StoredToken lost{StoredToken::Lost, {}};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return lost;
    int len = 0;
    int fin = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                 nonce) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                                static_cast<int>(kAssociatedData.size())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, ct,
                                static_cast<int>(ctSize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return lost;
    return {StoredToken::Protected, std::move(plain)};
}

}  // namespace tq
#endif  // !_WIN32
