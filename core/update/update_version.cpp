/*
 * Parses both dotted versions strictly into numbers, compares them part by part and answers with
 * an empty Error, meaning go ahead, or a notice for the user. The running version is parsed first,
 * so when both are malformed its notice wins.
 */
#include "core/update/update_version.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace tq {

namespace {

// "26.6.9" → {26, 6, 9}; nothing unless every part is 1 to 9 digits.
std::optional<std::vector<uint32_t>> parseVersion(std::string_view text) {
    std::vector<uint32_t> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Nine digits at most keep n within 32 bits: 999999999 is below 4294967295. The empty
        // check refuses "26." and "26..9".
        if (part.empty() || part.size() > 9) return std::nullopt;
        uint32_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<uint32_t>(c - '0');
        }
        parts.push_back(n);
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

int compareVersions(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const uint32_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace

Error checkOfferedVersion(std::string_view running, std::string_view offered, bool forced) {
    const auto have = parseVersion(running);
    if (!have) return Error("当前程序的版本号无效，无法更新");
    const auto next = parseVersion(offered);
    if (!next) return Error("更新包版本号无效，已取消更新");
    if (compareVersions(*next, *have) > 0) return Error();
    // front() can be read because parseVersion returns at least one part. When forced, 26.5.0 may
    // replace 26.6.9, 25.9.0 may not.
    if (forced && next->front() == have->front()) return Error();
    return Error("更新包版本不高于当前版本，已取消更新");
}

}  // namespace tq
