#pragma once
// SHA-256 digests and random identifiers, as lower-case hex.
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace tq {

std::string sha256Hex(std::string_view bytes);

// The bytes as lower-case hex, two digits each.
std::string hexDigits(std::string_view bytes);

// `bytes` random bytes from the system's generator, as 2 × bytes hex characters.
Result<std::string> randomHex(size_t bytes);

}  // namespace tq
