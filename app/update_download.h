#pragma once
// Pieces of the update download that are worth naming on their own.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tq {

inline constexpr int64_t kMaxUpdatePackageBytes = 536870912;  // 512 MiB
inline constexpr size_t kUpdatePieceBytes = 262144;           // 256 KiB

// The downloaded file's name: the last path element of the address before its first "?" ("/" and "\"
// both separate, trailing ones are ignored), not URL-decoded; "update.exe" when that is empty, "." or "\".
std::string updateFileNameForURL(std::string_view url);

// The data of an "app:update:progress" event.
nlohmann::json updateProgressEvent(std::string_view phase, int percentage, std::string_view message);

}  // namespace tq
