#include "core/base/text_util.h"

namespace tq::textutil {

size_t codePointCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        if (i + len > s.size()) len = 1;
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                len = 1;
                break;
            }
        }
        i += len;
        ++n;
    }
    return n;
}

Error readTextMembers(const nlohmann::json& j, std::initializer_list<TextMember> members) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Error("JSON 内容不是对象");
    for (const auto& m : members) {
        auto it = j.find(m.key);
        if (it == j.end() || it->is_null()) continue;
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
