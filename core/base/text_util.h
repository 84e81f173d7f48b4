#pragma once
// Text helpers: UTF-8, sizes for the user, and reading service replies and state files into records.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace tq::textutil {

// Number of Unicode code points in UTF-8 text (a stray byte counts as one).
size_t codePointCount(std::string_view s);

// Whether the text is well-formed UTF-8 (every byte part of a whole sequence).
bool isValidUtf8(std::string_view s);

// A size as limits are told to the user: "2 GB" for whole gigabytes, else whole megabytes ("100 MB").
std::string byteSizeText(uint64_t bytes);

// Reads the text members named in `members` out of a decoded JSON document, as a decoder filling a record
// would: a missing member or null leaves the field as it was; a value that is not text, or a document that
// is neither an object nor null, is an error. Members not named are ignored.
struct TextMember {
    const char* key;
    std::string* field;
};
Error readTextMembers(const nlohmann::json& j, std::initializer_list<TextMember> members);

// The same for one boolean member.
Error readBoolMember(const nlohmann::json& j, const char* key, bool& field);

}  // namespace tq::textutil
