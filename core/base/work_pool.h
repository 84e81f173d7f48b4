#pragma once
// A fixed set of threads taking work from one queue in turn: the host's heavy reading runs on every
// core without a thread a file.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tq {

class WorkPool {
public:
    // `threads` 0: one a core. `stackBytes`: each thread's stack reserve (0: the system's), for work
    // that recurses as deep as a file makes it.
    explicit WorkPool(unsigned threads = 0, size_t stackBytes = 0);
    // Work not yet started is dropped (its futures give broken_promise); running work is finished.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    template <typename F>
    auto submit(F work) -> std::shared_future<decltype(work())> {
        using R = decltype(work());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
        std::shared_future<R> done = task->get_future().share();
        post([task] { (*task)(); });
        return done;
    }

    unsigned size() const { return unsigned(threads_.size()); }

private:
    void post(std::function<void()> job);
    void run();

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tq
