#pragma once
// What the self-update keeps between calls: the keys a package must be signed with, the hand-off
// launcher, the clock it measures progress and the restart countdown with, the one-update-at-a-time
// claim and the countdown task.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/update/process_launcher.h"

namespace tq {

class UpdateRuntime {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    UpdateRuntime() = default;
    ~UpdateRuntime() { stopCountdown(); }
    UpdateRuntime(const UpdateRuntime&) = delete;
    UpdateRuntime& operator=(const UpdateRuntime&) = delete;

    // Seams for tests and the end-to-end host; set before the first update.
    void setLauncher(std::unique_ptr<ProcessLauncher> l) {
        std::lock_guard lock(mu_);
        launcher_ = std::move(l);
    }
    // `now` replaces the monotonic clock; `sleep` replaces the countdown's one-second waits.
    void setClock(Clock now, Sleep sleep) {
        std::lock_guard lock(mu_);
        now_ = std::move(now);
        sleep_ = std::move(sleep);
    }

    // The Ed25519 public keys (base64) a package must be signed with: the build's, or a test's.
    void setTrustedKeys(std::vector<std::string> keys) {
        std::lock_guard lock(mu_);
        keys_ = std::move(keys);
    }
    std::vector<std::string> trustedKeys() {
        std::lock_guard lock(mu_);
        return keys_;
    }

    ProcessLauncher& launcher() {
        std::lock_guard lock(mu_);
        if (!launcher_) launcher_ = makeSystemProcessLauncher();
        return *launcher_;
    }
    std::chrono::steady_clock::time_point now() {
        Clock c;
        {
            std::lock_guard lock(mu_);
            c = now_;
        }
        return c ? c() : std::chrono::steady_clock::now();
    }

    // One update at a time: from the start of an update until it fails, or for good once it has handed
    // off (the application is about to quit).
    bool claim() {
        std::lock_guard lock(mu_);
        if (busy_) return false;
        busy_ = true;
        return true;
    }
    void release() {
        std::lock_guard lock(mu_);
        busy_ = false;
    }

    // Runs `task` on the countdown thread. `wait` inside it sleeps (or uses the scripted sleep) and
    // returns false once the countdown has been stopped.
    void startCountdown(std::function<void()> task) {
        std::lock_guard lock(mu_);
        if (countdown_.joinable() || stopped_) return;
        countdown_ = std::thread(std::move(task));
    }
    bool wait(std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        if (stopped_) return false;
        if (sleep_) {
            Sleep s = sleep_;
            lock.unlock();
            s(d);
            lock.lock();
        } else {
            cv_.wait_for(lock, d, [this] { return stopped_; });
        }
        return !stopped_;
    }
    bool stopped() {
        std::lock_guard lock(mu_);
        return stopped_;
    }
    // Ends a countdown under way without its remaining events, and waits for its thread. Called by the
    // shutdown, after which the shell context must no longer be used.
    void stopCountdown() {
        std::thread t;
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
            t = std::move(countdown_);
        }
        cv_.notify_all();
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> keys_;
    std::unique_ptr<ProcessLauncher> launcher_;
    Clock now_;
    Sleep sleep_;
    bool busy_ = false;
    bool stopped_ = false;
    std::thread countdown_;
};

}  // namespace tq
