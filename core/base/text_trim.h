#pragma once
// Small text helpers shared by the host core.
#include <string>
#include <string_view>

namespace tq {

// Strips leading and trailing white space: ASCII blanks and the Unicode space characters a user or a
// service may paste (no-break space, ideographic space and the like). Input is UTF-8.
std::string trimSpace(std::string_view text);

// ASCII-only lower-casing; other bytes (UTF-8 sequences) stay as they are.
std::string toLowerASCII(std::string_view text);

}  // namespace tq
