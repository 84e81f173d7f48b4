#pragma once
// Fetching the offered update package: into a fresh temporary folder, written and hashed piece by
// piece as it arrives (at most 512 MiB), and kept only when its SHA-256 is the remembered one and its
// signature is valid under a key built into the program. Refused packages are deleted with their
// folder; nothing is started here (the hand-off is the caller's).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/update/update_runtime.h"

namespace tq {

inline constexpr int64_t kMaxUpdatePackageBytes = 536870912;  // 512 MiB
inline constexpr size_t kUpdatePieceBytes = 262144;           // 256 KiB

// The downloaded file's name: the last path element of the address before its first "?" ("/" and "\"
// both separate, trailing ones are ignored), not URL-decoded; "update.exe" when that is empty, "." or "\".
std::string updateFileNameForURL(std::string_view url);

// The package the last check offered, and what it is held against.
struct UpdateDownload {
    std::string url;        // the remembered address
    std::string sha256;     // the remembered digest (hex, any letter case)
    std::string signature;  // the remembered signature (base64) of the version's and digest's manifest
    std::string version;    // the offered version
    bool forced = false;    // the offer was a forced update
    std::string runningVersion;
    std::vector<std::string> publicKeys;  // the trusted Ed25519 keys (base64)
};

struct UpdatePackage {
    std::string Dir;   // the "tq-auth-update-*" folder
    std::string File;  // the verified download inside it
};

// Progress of the download phase, as the page's progress events carry it.
using UpdateProgressSink = std::function<void(std::string_view phase, int percentage, const std::string& message)>;

// The version and the signature's form are checked before anything is fetched; then progress 5, the
// download's own progress, 80 once every byte is in, the digest, the signature. On success the
// folder and the file stay for the hand-off; on failure neither exists any more.
Result<UpdatePackage> downloadUpdatePackage(const UpdateDownload& offer, UpdateRuntime& runtime,
                                            const UpdateProgressSink& progress);

}  // namespace tq
