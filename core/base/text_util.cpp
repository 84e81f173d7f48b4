/*
 * Walks UTF-8 by lead bytes, words sizes for the user and copies JSON members into the caller's
 * fields. codePointCount and isValidUtf8 share sequenceLength, whose 0 means one stray byte to the
 * former and failure to the latter. The JSON readers return an empty Error on success.
 */
#include "core/base/text_util.h"

namespace tq::textutil {

namespace {

// The length of the well-formed UTF-8 sequence starting at `i`, or 0 when none starts there.
size_t sequenceLength(std::string_view s, size_t i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // The top bits give the length: 0xE4 >> 4 is 0xE, so 3; a continuation byte such as 0x80 fits
    // no case and gives 0.
    const size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    }
    return len;
}

}  // namespace

size_t codePointCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        const size_t len = sequenceLength(s, i);
        i += len ? len : 1;
    }
    return n;
}

bool isValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t len = sequenceLength(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string byteSizeText(uint64_t bytes) {
    // Only exact multiples are told in GB, so 1.5 GB reads "1536 MB"; the shift below drops the
    // remainder, and less than 1 MB reads "0 MB".
    if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GB";
    return std::to_string(bytes >> 20) + " MB";
}

Error readTextMembers(const nlohmann::json& j, std::initializer_list<TextMember> members) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Error("JSON 内容不是对象");
    for (const auto& m : members) {
        auto it = j.find(m.key);
        if (it == j.end() || it->is_null()) continue;
        // Members are stored one by one, so those listed before the bad one are already
        // overwritten when this returns.
        if (!it->is_string()) return Error(std::string("字段 ") + m.key + " 不是文本");
        *m.field = it->get<std::string>();
    }
    return {};
}

Error readBoolMember(const nlohmann::json& j, const char* key, bool& field) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Error("JSON 内容不是对象");
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return Error(std::string("字段 ") + key + " 不是布尔值");
    field = it->get<bool>();
    return {};
}

}  // namespace tq::textutil
