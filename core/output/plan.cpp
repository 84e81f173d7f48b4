// Reading the page's sheet plan: every number finite and within a page, every slot naming a file
// and a page, images (the page's renderings) decoded from base64.
#include "core/output/plan.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/base/base64.h"
#include "core/base/text_trim.h"
#include "core/output/images.h"

namespace tq {

// Gives every refusal of a plan the same opening words; buildMergedPdf uses it too for what shows
// only once the files are open.
Error planError(const std::string& what) { return Error("合并PDF数据无效: " + what); }

std::string slotName(size_t sheet, size_t slot) {
    // Indices come in from zero and are shown from one: slotName(0, 2) gives "第1张第3个位置".
    return "第" + std::to_string(sheet + 1) + "张第" + std::to_string(slot + 1) + "个位置";
}

namespace {

using nlohmann::json;

// A missing key, a value of another type and a number that is not finite all come back as nothing,
// so callers test once and report one error.
std::optional<double> finiteNumber(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// An integral number (1 and 1.0 alike); absent is `fallback`.
std::optional<long long> wholeNumber(const json& obj, const char* key, std::optional<long long> fallback) {
    auto it = obj.find(key);
    // The fallback decides whether a field is required: "page" passes nothing and is refused when
    // absent, "turn" passes 0 and may be left out. A null counts as absent, but a value of the
    // wrong type never takes the fallback.
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    // The bound of 1e9 lies below 2147483647, so callers can narrow the result to int without
    // loss.
    if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 1e9) return std::nullopt;
    return static_cast<long long>(v);
}

// Negative values are allowed: a box or line may begin left of the sheet or above it.
bool withinPage(double v) { return v >= -kMaxPageSide && v <= kMaxPageSide; }

// A sheet of text holds a table's page of rows; nothing drawn on one page needs more.
constexpr size_t kMaxSheetTexts = 4000;
// Counted in bytes, not characters: in UTF-8 that is 333 Chinese characters of three bytes each.
constexpr size_t kMaxSheetTextBytes = 1000;

// Takes exactly "#rrggbb", in either case, and scales each part to the 0 to 1 that PDF colours
// use: "#ff8000" gives 1, about 0.502 and 0.
std::optional<std::array<double, 3>> parseColour(const std::string& text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    std::array<double, 3> out{};
    for (size_t i = 0; i < 3; ++i) {
        unsigned value = 0;
        const char* first = text.data() + 1 + i * 2;
        auto [end, ec] = std::from_chars(first, first + 2, value, 16);
        // from_chars succeeds on "1g" after reading one digit, so the end position has to be
        // checked as well as the error code.
        if (ec != std::errc() || end != first + 2) return std::nullopt;
        out[i] = value / 255.0;
    }
    return out;
}

}  // namespace

// Stops at the first thing wrong and names the sheet and item in the message; a plan comes back
// only when all of it was accepted.
Result<MergedPlan> readMergedPlan(const std::string& text) {
    // With exceptions turned off, bad JSON yields a discarded value instead of a throw.
    const json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) return planError("不是有效的 JSON");
    if (!root.is_object()) return planError("应为对象");
    auto sheetsIt = root.find("sheets");
    // At least one sheet is required, whereas a sheet itself may have no slots and no lines and
    // then makes a blank page.
    if (sheetsIt == root.end() || !sheetsIt->is_array() || sheetsIt->empty()) return planError("没有页面");

    MergedPlan plan;
    for (size_t i = 0; i < sheetsIt->size(); ++i) {
        const json& s = (*sheetsIt)[i];
        const std::string sheetName = "第" + std::to_string(i + 1) + "张";
        if (!s.is_object()) return planError(sheetName + "的数据无效");
        MergedSheet sheet;
        const std::optional<double> width = finiteNumber(s, "width");
        const std::optional<double> height = finiteNumber(s, "height");
        if (!width || !height || *width <= 0 || *height <= 0 || *width > kMaxPageSide || *height > kMaxPageSide)
            return planError(sheetName + "的尺寸无效");
        sheet.width = *width;
        sheet.height = *height;

        auto slotsIt = s.find("slots");
        // Absent and null mean the same for the optional parts of a sheet; any other type than the
        // expected one is refused.
        if (slotsIt != s.end() && !slotsIt->is_null()) {
            if (!slotsIt->is_array()) return planError(sheetName + "的位置列表无效");
            for (size_t k = 0; k < slotsIt->size(); ++k) {
                const json& o = (*slotsIt)[k];
                const std::string where = slotName(i, k);
                if (!o.is_object()) return planError(where + "的数据无效");
                MergedSlot slot;
                auto file = o.find("file");
                if (file == o.end() || !file->is_string() || file->get_ref<const std::string&>().empty())
                    return planError(where + "缺少文件");
                slot.file = file->get<std::string>();
                const std::optional<long long> page = wholeNumber(o, "page", std::nullopt);
                // Only the lower bound can be checked here. The file's page count is known once
                // buildMergedPdf has opened it.
                if (!page || *page < 1) return planError(where + "的页码无效");
                slot.page = static_cast<int>(*page);
                const std::optional<double> x = finiteNumber(o, "x"), y = finiteNumber(o, "y"),
                                            w = finiteNumber(o, "w"), h = finiteNumber(o, "h");
                // Position and size are limited one by one, not their sum, so a box may reach past
                // the sheet's edge. A width or height of zero is refused.
                if (!x || !y || !w || !h || *w <= 0 || *h <= 0 || !withinPage(*x) || !withinPage(*y) ||
                    *w > kMaxPageSide || *h > kMaxPageSide)
                    return planError(where + "的区域无效");
                slot.x = *x, slot.y = *y, slot.w = *w, slot.h = *h;
                const std::optional<long long> turn = wholeNumber(o, "turn", 0);
                if (!turn || *turn < 0 || *turn > 3) return planError(where + "的旋转无效");
                slot.turn = static_cast<int>(*turn);
                auto image = o.find("image");
                if (image != o.end() && !image->is_null()) {
                    if (!image->is_string()) return planError(where + "的图片无效");
                    Result<std::string> png = base64Decode(trimSpace(image->get_ref<const std::string&>()));
                    // Only the signature is looked at; the picture is decoded when the document is
                    // built, and one that fails there is reported with the same words.
                    if (!png || !isPNG(*png)) return planError(where + "的图片无效");
                    // Shared and const, so the slot and the image object made from it can hold the
                    // same bytes without a copy.
                    slot.image = std::make_shared<const std::string>(std::move(*png));
                }
                sheet.places.push_back(std::move(slot));
            }
        }

        auto linesIt = s.find("lines");
        if (linesIt != s.end() && !linesIt->is_null()) {
            if (!linesIt->is_array()) return planError(sheetName + "的线条列表无效");
            for (size_t k = 0; k < linesIt->size(); ++k) {
                const json& o = (*linesIt)[k];
                const std::string where = sheetName + "第" + std::to_string(k + 1) + "条线";
                if (!o.is_object()) return planError(where + "无效");
                const std::optional<double> x1 = finiteNumber(o, "x1"), y1 = finiteNumber(o, "y1"),
                                            x2 = finiteNumber(o, "x2"), y2 = finiteNumber(o, "y2");
                if (!x1 || !y1 || !x2 || !y2 || !withinPage(*x1) || !withinPage(*y1) || !withinPage(*x2) ||
                    !withinPage(*y2))
                    return planError(where + "无效");
                // Kept in the plan's own coordinates, y downwards; the flip to PDF's direction
                // happens when the line is drawn.
                sheet.lines.push_back({*x1, *y1, *x2, *y2});
            }
        }
        auto textsIt = s.find("texts");
        if (textsIt != s.end() && !textsIt->is_null()) {
            // The count is checked before the loop, so an oversized list is refused without
            // reading its entries.
            if (!textsIt->is_array() || textsIt->size() > kMaxSheetTexts) return planError(sheetName + "的文字列表无效");
            for (size_t k = 0; k < textsIt->size(); ++k) {
                const json& o = (*textsIt)[k];
                const std::string where = sheetName + "第" + std::to_string(k + 1) + "段文字";
                if (!o.is_object()) return planError(where + "无效");
                const std::optional<double> x = finiteNumber(o, "x"), y = finiteNumber(o, "y"), size = finiteNumber(o, "size");
                auto text = o.find("text");
                // The order of the tests matters: get_ref throws on a value that is not a string,
                // so it comes after the checks that the key exists and holds one.
                if (!x || !y || !size || !withinPage(*x) || !withinPage(*y) || *size <= 0 || *size > 200 || text == o.end() ||
                    !text->is_string() || text->get_ref<const std::string&>().size() > kMaxSheetTextBytes)
                    return planError(where + "无效");
                SheetText t{*x, *y, *size, text->get<std::string>(), SheetText::Align::Left};
                const std::string align = o.value("align", std::string("left"));
                if (align == "center") t.align = SheetText::Align::Center;
                else if (align == "right") t.align = SheetText::Align::Right;
                else if (align != "left") return planError(where + "的对齐方式无效");
                sheet.texts.push_back(std::move(t));
            }
        }
        // Indexing a const object needs the key to exist, hence contains() first. Without a value
        // the width that MergedSheet starts with stays.
        if (s.contains("lineWidth") && !s["lineWidth"].is_null()) {
            const std::optional<double> lw = finiteNumber(s, "lineWidth");
            if (!lw || *lw <= 0 || *lw > 100) return planError(sheetName + "的线宽无效");
            sheet.lineWidth = *lw;
        }
        if (s.contains("lineDash") && !s["lineDash"].is_null()) {
            const json& d = s["lineDash"];
            // One to eight lengths are accepted, each above zero and no longer than the longest
            // page side.
            if (!d.is_array() || d.empty() || d.size() > 8) return planError(sheetName + "的虚线无效");
            for (const json& v : d) {
                if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() <= 0 || v.get<double>() > kMaxPageSide)
                    return planError(sheetName + "的虚线无效");
                sheet.lineDash.push_back(v.get<double>());
            }
        }
        if (s.contains("lineColor") && !s["lineColor"].is_null()) {
            const json& c = s["lineColor"];
            std::optional<std::array<double, 3>> colour;
            if (c.is_string()) colour = parseColour(c.get<std::string>());
            // A value that is not a string leaves `colour` empty and ends in the same error as a
            // malformed one.
            if (!colour) return planError(sheetName + "的线条颜色无效");
            sheet.lineColor = *colour;
        }
        plan.sheets.push_back(std::move(sheet));
    }
    return plan;
}

}  // namespace tq
