#pragma once
// The signature an update package must carry: Ed25519 (OpenSSL) by one of the keys built into the
// program. What is signed is a short manifest naming the package's version and SHA-256, not the bytes
// themselves: the package is checked while it streams in (never held whole in memory), and a genuine
// older package cannot be passed off as a newer version.
#include <string>
#include <string_view>
#include <vector>

namespace tq {

// The signed text: "tq-invoice-update\nversion=<version>\nsha256=<64 lower-case hex digits>\n".
std::string updateManifest(std::string_view version, std::string_view sha256Hex);

// The keys of a ;-separated list (the build's TQ_UPDATE_PUBLIC_KEYS), blanks around each dropped.
std::vector<std::string> splitKeyList(std::string_view list);

// Whether the text is base64 of 64 bytes, the size of an Ed25519 signature.
bool isSignatureShaped(std::string_view signatureBase64);

// Whether `signatureBase64` is a valid signature of `manifest` by any one of `publicKeys` (each the
// base64 of a raw 32-byte Ed25519 public key; one that is not is never trusted).
bool verifyUpdateSignature(const std::vector<std::string>& publicKeys, std::string_view manifest,
                           std::string_view signatureBase64);

}  // namespace tq
