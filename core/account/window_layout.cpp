// window_layout.json: where the main window was and how big, read at start-up and written at shutdown.
#include <limits>

#include "core/service/api_client.h"
#include "core/base/file_io.h"

namespace tq {

namespace {

// Whole numbers only: a fraction, a text or a number beyond 64 bits makes the file unusable.
Error decodeField(const nlohmann::json& obj, const char* key, int64_t& out) {
    const auto it = obj.find(key);
    // A missing key or null leaves `out` untouched, so the field keeps the value WindowLayout
    // starts with.
    if (it == obj.end() || it->is_null()) return {};
    // is_number_integer is also true for unsigned numbers; they are kept out here because they
    // need the range check below.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        out = it->get<int64_t>();
        return {};
    }
    // The parser stores numbers without a minus sign as unsigned: 9223372036854775807 still fits,
    // 9223372036854775808 falls through to the error.
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(it->get<uint64_t>());
        return {};
    }
    return Error(std::string("窗口布局中的 ") + key + " 不是有效的整数");
}

}  // namespace

Result<std::string> APIClient::windowLayoutPath() {
    // configDirPath also creates the folder, so loading can fail at that step as well as saving.
    Result<std::string> dir = configDirPath();
    if (!dir) return dir.error();
    return *dir + "/window_layout.json";
}

Result<WindowLayout> APIClient::LoadWindowLayout() {
    Result<std::string> path = windowLayoutPath();
    if (!path) return path.error();
    Result<std::string> data = readWholeFile(*path);
    if (!data) return data.error();

    nlohmann::json doc;
    try {
        // parse throws on malformed text, and empty content counts as malformed.
        doc = nlohmann::json::parse(*data);
    } catch (const std::exception& e) {
        return Error(std::string("窗口布局不是有效的 JSON: ") + e.what());
    }
    WindowLayout layout;
    // A file holding just null gives the default layout, not an error.
    if (doc.is_null()) return layout;
    if (!doc.is_object()) return Error("窗口布局不是 JSON 对象");
    // The first bad field ends the load, so a half-filled layout is not returned.
    if (Error e = decodeField(doc, "x", layout.X)) return e;
    if (Error e = decodeField(doc, "y", layout.Y)) return e;
    if (Error e = decodeField(doc, "width", layout.Width)) return e;
    if (Error e = decodeField(doc, "height", layout.Height)) return e;
    return layout;
}

Error APIClient::SaveWindowLayout(const WindowLayout& layout) {
    Result<std::string> path = windowLayoutPath();
    if (!path) return path.error();
    std::string bytes;
    try {
        // ordered_json keeps the order of insertion; the plain json type would sort the keys and
        // put height first.
        nlohmann::ordered_json doc;
        doc["x"] = layout.X;
        doc["y"] = layout.Y;
        doc["width"] = layout.Width;
        doc["height"] = layout.Height;
        bytes = doc.dump(2);
    } catch (const std::exception& e) {
        return wrap("序列化窗口布局失败", e.what());
    }
    return replaceWholeFile(*path, bytes, 0644);
}

}  // namespace tq
