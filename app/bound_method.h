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

struct BoundMethod {
    std::string name;
    std::vector<ArgType> args;
    // `args` has already been checked against the declared types.
    std::function<CallOutcome(const nlohmann::json& args)> invoke;
};

}  // namespace tq
