/*
 * Runs posted jobs on a fixed set of threads, oldest first. post and run meet at queue_ and
 * stopping_, both guarded by mu_; the destructor sets the flag, empties the queue and joins, so a
 * job under way finishes while a waiting one is destroyed unrun.
 */
#include "core/base/work_pool.h"

#include <algorithm>

#include "core/base/platform.h"

namespace tq {

WorkPool::WorkPool(unsigned threads, size_t stackBytes) {
    // hardware_concurrency may return 0 when the count is unknown; max keeps at least one thread.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this, stackBytes] {
            // The work runs on a thread of its own with that stack; this one waits for it.
            if (stackBytes == 0 || !runWithStack(stackBytes, [this] { run(); })) run();
        });
    }
}

WorkPool::~WorkPool() {
    // Declared outside the lock, so the dropped jobs are destroyed after the joins and without
    // holding mu_.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void WorkPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

}  // namespace tq
