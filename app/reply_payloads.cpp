/*
 * Turns a call's outcome into JSON text: a successful array is cut into several complete arrays,
 * each kept within partLimit where its elements allow, and other outcomes give a single string.
 */
#include "app/bound_method.h"

namespace tq {

namespace {
std::string dumpJson(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

std::vector<std::string> replyPayloads(const CallOutcome& outcome, size_t partLimit) {
    if (outcome.ok && outcome.value.is_null()) return {std::string()};
    if (!outcome.ok || !outcome.value.is_array()) return {dumpJson(outcome.value)};

    std::vector<std::string> parts;
    std::string part(1, '[');
    for (const auto& element : outcome.value) {
        std::string text = dumpJson(element);
        // "[" + elements joined by "," + "]": adding this element makes the part this long.
        const size_t grown = part.size() + (part.size() > 1 ? 1 : 0) + text.size() + 1;
        // A part with nothing in it yet takes its element whatever the size. With a limit of 10,
        // elements of 4, 4 and 20 characters give parts of 6, 6 and 22.
        if (part.size() > 1 && grown > partLimit) {
            part += ']';
            parts.push_back(std::move(part));
            part.assign(1, '[');
        }
        if (part.size() > 1) part += ',';
        part += text;
    }
    part += ']';
    parts.push_back(std::move(part));
    return parts;
}

}  // namespace tq
