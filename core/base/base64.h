#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace tq {

std::string base64Encode(std::string_view bytes);

// Strict decoding of padded standard base64. Line breaks (CR, LF) are skipped; anything else outside the
// alphabet, a missing or misplaced "=" or a truncated final group is an error that names the offending
// position.
Result<std::string> base64Decode(std::string_view text);

}  // namespace tq
