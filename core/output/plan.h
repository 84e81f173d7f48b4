#pragma once
// The page's sheet plan, read and checked: sheets in points, each slot naming an imported file's
// page and its box, the dividers. See merged_pdf.h for its JSON form.
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/output/sheet_text.h"

namespace tq {

struct MergedSlot {
    std::string file;  // FileID from LoadInvoiceFiles
    int page = 1;
    double x = 0, y = 0, w = 0, h = 0;
    int turn = 0;  // quarter turns clockwise, 0–3
    std::shared_ptr<const std::string> image;  // decoded PNG bytes; null when the host draws the file
};

struct MergedLine {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct MergedSheet {
    double width = 0, height = 0;
    std::vector<MergedSlot> places;  // the plan's "slots" (Qt reserves the word)
    std::vector<MergedLine> lines;
    std::vector<SheetText> texts;  // text the program draws itself (the summary sheet)
    double lineWidth = 1;
    std::array<double, 3> lineColor{0, 0, 0};  // 0..1
    std::vector<double> lineDash;              // drawn, left out, … in points; empty: solid
};

struct MergedPlan {
    std::vector<MergedSheet> sheets;
};

// Reads and checks the plan's form; which files exist is checked when writing.
Result<MergedPlan> readMergedPlan(const std::string& json);

// PDF viewers refuse pages beyond 14400 points (200 inches) on a side.
constexpr double kMaxPageSide = 14400;

// "合并PDF数据无效: <what>"
Error planError(const std::string& what);
// How a slot is named to the user: "第2张第1个位置".
std::string slotName(size_t sheet, size_t slot);

}  // namespace tq
