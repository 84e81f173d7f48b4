#pragma once
// A method the page may call: its name, the argument types the bridge checks before anything runs,
// and the call itself, which runs on a worker thread and yields JSON or an error's message text.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tq {

enum class ArgType { Text, TextList };

struct CallOutcome {
    bool ok = true;
    // The result (null when the method has none), or the message text on failure; keys keep the order
    // in which the result lists them.
    nlohmann::ordered_json value;

    static CallOutcome success(nlohmann::ordered_json v = nullptr) { return {true, std::move(v)}; }
    static CallOutcome failure(std::string message) { return {false, nlohmann::ordered_json(std::move(message))}; }
};

// The JSON texts that carry an outcome to the page, in order: one text, except for a successful list
// whose text would exceed `partLimit` bytes, which goes as several lists of whole elements, each of
// at most `partLimit` bytes unless a single element is larger. The page joins them; each part is
// parsed in a task of its own, where one text of hundreds of files' contents would hold the page.
// A null result is the empty text.
std::vector<std::string> replyPayloads(const CallOutcome& outcome, size_t partLimit);

struct BoundMethod {
    std::string name;
    std::vector<ArgType> args;
    // `args` has already been checked against the declared types.
    std::function<CallOutcome(const nlohmann::json& args)> invoke;
};

}  // namespace tq
