#pragma once
// A launcher for tests: records every hand-off and answers with a scripted error, or passes the
// hand-off on to another launcher (the real one) when given one.
#include <mutex>
#include <utility>
#include <vector>

#include "core/update/process_launcher.h"

namespace tq {

class ScriptedProcessLauncher : public ProcessLauncher {
public:
    explicit ScriptedProcessLauncher(std::unique_ptr<ProcessLauncher> next = nullptr) : next_(std::move(next)) {}

    void failWith(std::string message) {
        std::lock_guard lock(mu_);
        failure_ = Error(std::move(message));
    }
    std::vector<UpdateHandOff> launches() const {
        std::lock_guard lock(mu_);
        return launches_;
    }

    Error launch(const UpdateHandOff& handOff) override {
        std::lock_guard lock(mu_);
        launches_.push_back(handOff);
        if (failure_) return failure_;
        return next_ ? next_->launch(handOff) : Error();
    }

private:
    mutable std::mutex mu_;
    std::unique_ptr<ProcessLauncher> next_;
    std::vector<UpdateHandOff> launches_;
    Error failure_;
};

}  // namespace tq
