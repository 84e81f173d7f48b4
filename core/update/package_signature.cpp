/*
 * Builds the text an update signature covers and checks that signature against a list of Ed25519
 * keys. isSignatureShaped is a cheap test of form that needs no key, while verifyUpdateSignature
 * repeats the size test and does the cryptographic check. The functions share no state.
 */
#include "core/update/package_signature.h"

#include <memory>

#include <openssl/evp.h>

#include "core/base/base64.h"
#include "core/base/text_trim.h"

namespace tq {

// The signer must produce this text byte for byte, final line break included; any change here
// invalidates existing signatures.
std::string updateManifest(std::string_view version, std::string_view sha256Hex) {
    return "tq-invoice-update\nversion=" + std::string(version) + "\nsha256=" + std::string(sha256Hex) + "\n";
}

std::vector<std::string> splitKeyList(std::string_view list) {
    std::vector<std::string> keys;
    size_t start = 0;
    // min turns "not found" into the end of the list, and start then moves past it, which ends the
    // loop. "a;;b;" gives "a" and "b".
    while (start <= list.size()) {
        const size_t end = std::min(list.find(';', start), list.size());
        std::string key = trimSpace(list.substr(start, end - start));
        if (!key.empty()) keys.push_back(std::move(key));
        start = end + 1;
    }
    return keys;
}

bool isSignatureShaped(std::string_view signatureBase64) {
    Result<std::string> raw = base64Decode(signatureBase64);
    return raw && raw->size() == 64;
}

bool verifyUpdateSignature(const std::vector<std::string>& publicKeys, std::string_view manifest,
                           std::string_view signatureBase64) {
    Result<std::string> signature = base64Decode(signatureBase64);
    if (!signature || signature->size() != 64) return false;
    for (const std::string& encoded : publicKeys) {
        Result<std::string> raw = base64Decode(encoded);
        // An unusable key is skipped, so one malformed entry does not disable the rest. With no
        // usable key the answer is false.
        if (!raw || raw->size() != 32) continue;
        std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
                                        raw->size()),
            EVP_PKEY_free);
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!key || !ctx) continue;
        // Ed25519 hashes the message itself: no digest of its own is named.
        if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) continue;
        // Ed25519 works only in this one-shot form, not with update and final calls. Only 1 means
        // valid; 0 and negative values count as failure.
        if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                             reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) == 1) {
            return true;
        }
    }
    return false;
}

}  // namespace tq
