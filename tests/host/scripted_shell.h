/*
 * Tests drive this fake from both ends: they load answers and failures, let the host call the
 * overrides, then read back what was recorded. Dialog answers sit in queues and are used up one
 * per call, while the print outcome, the screen list and the minimum size hold until a test
 * changes them. Window size and position are plain numbers that setters, centring and the test's
 * own placement all update. One mutex guards this state, and the record getters return copies, so
 * a test can inspect a record while worker threads keep adding to it.
 */
#pragma once
// A ShellContext for host tests: a pretend window with the shell's minimum size, scripted screens,
// scripted dialog answers and print outcome, and a record of every call and event. Thread-safe, since
// the host calls it from worker threads.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell_context.h"

namespace tq::test {

class ScriptedShell : public ShellContext {
public:
    struct OpenDialogCall {
        std::string title;
        std::vector<FileFilter> filters;
    };
    struct SaveDialogCall {
        std::string title;
        std::string defaultName;
        std::vector<FileFilter> filters;
    };
    struct Event {
        std::string name;
        nlohmann::json data;
    };

    // ---- script ----
    void setScreens(std::vector<ScreenInfo> list) { lock_([&] { screens_ = Result<std::vector<ScreenInfo>>(std::move(list)); }); }
    // Replaces the list, so until setScreens is called again screens() returns this error and
    // centreWindow leaves the position alone.
    void failScreens(std::string message) { lock_([&] { screens_ = Result<std::vector<ScreenInfo>>(Error(std::move(message))); }); }
    // Answers in order; a dialog without a scripted answer is cancelled.
    void answerOpen(std::vector<std::string> paths) { lock_([&] { openAnswers_.emplace_back(std::move(paths)); }); }
    // Queued with the successful answers, so a failure takes its turn: answerOpen, failOpen,
    // answerOpen makes only the second dialog fail.
    void failOpen(std::string message) { lock_([&] { openAnswers_.emplace_back(Error(std::move(message))); }); }
    void answerSave(std::string path) { lock_([&] { saveAnswers_.emplace_back(std::move(path)); }); }
    void failSave(std::string message) { lock_([&] { saveAnswers_.emplace_back(Error(std::move(message))); }); }
    void failPrint(std::string message) { lock_([&] { printError_ = Error(std::move(message)); }); }
    // The print dialog is cancelled from now on: nothing is printed.
    void cancelPrint() { lock_([&] { printCancelled_ = true; }); }
    // The current size is left as it is; the new minimum takes effect at the next setWindowSize.
    void setMinimumSize(int64_t w, int64_t h) { lock_([&] { minW_ = w; minH_ = h; }); }
    // Puts the window somewhere, as the user would by moving and resizing it.
    void placeWindow(int64_t x, int64_t y, int64_t w, int64_t h) { lock_([&] { x_ = x; y_ = y; w_ = w; h_ = h; }); }

    // ---- record ----
    // Window operations in order, e.g. "size 1251x864", "position 10,20", "centre".
    std::vector<std::string> calls() const { return copy_(calls_); }
    std::vector<OpenDialogCall> openDialogs() const { return copy_(openCalls_); }
    std::vector<SaveDialogCall> saveDialogs() const { return copy_(saveCalls_); }
    std::vector<Event> events() const { return copy_(events_); }
    // Counts attempts, including failed and cancelled ones, so it can exceed the length of
    // printed().
    int printCount() const { return copy_(printCount_); }
    // The documents printed, in order (not those of a failed or cancelled print).
    std::vector<std::string> printed() const { return copy_(printed_); }
    int quitCount() const { return copy_(quitCount_); }
    // Both values are read under one lock, so a resize on another thread cannot mix an old width
    // with a new height.
    std::pair<int64_t, int64_t> size() const {
        std::lock_guard lock(mu_);
        return {w_, h_};
    }
    std::pair<int64_t, int64_t> position() const {
        std::lock_guard lock(mu_);
        return {x_, y_};
    }

    // ---- ShellContext ----
    void setWindowSize(int64_t width, int64_t height) override {
        lock_([&] {
            // Records the size as requested, before the minimum applies: with the defaults, 700 by
            // 900 is logged as "size 700x900" but the window becomes 800 by 900.
            calls_.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
            w_ = std::max(width, minW_);
            h_ = std::max(height, minH_);
        });
    }
    void setWindowPosition(int64_t x, int64_t y) override {
        lock_([&] {
            calls_.push_back("position " + std::to_string(x) + "," + std::to_string(y));
            x_ = x;
            y_ = y;
        });
    }
    // No renderer in these tests: the host reads QR pictures only.
    std::optional<GrayImage> renderPdfArea(std::string_view, double, double, double) override { return std::nullopt; }

    void centreWindow() override {
        lock_([&] {
            calls_.push_back("centre");
            if (screens_ && !screens_->empty()) {
                const ScreenInfo& s = screens_->front();
                // Uses the first screen in the list, whatever its primary flag says. With the
                // defaults this gives (1920 - 1024) / 2 = 448 and (1080 - 768) / 2 = 156, the same
                // as the initial position.
                x_ = (s.width - w_) / 2;
                y_ = (s.height - h_) / 2;
            }
        });
    }
    Result<std::vector<ScreenInfo>> screens() override { return copy_(screens_); }
    void windowSize(int64_t& width, int64_t& height) override { lock_([&] { width = w_; height = h_; }); }
    void windowPosition(int64_t& x, int64_t& y) override { lock_([&] { x = x_; y = y_; }); }

    Result<std::vector<std::string>> openFilesDialog(const std::string& title,
                                                     const std::vector<FileFilter>& filters) override {
        std::lock_guard lock(mu_);
        // Recorded before an answer is looked up, so cancelled and failed dialogs appear in
        // openDialogs() too.
        openCalls_.push_back({title, filters});
        if (openAnswers_.empty()) return std::vector<std::string>{};
        // Moved out first, because pop_front destroys the element.
        auto answer = std::move(openAnswers_.front());
        openAnswers_.pop_front();
        return answer;
    }
    Result<std::string> saveFileDialog(const std::string& title, const std::string& defaultName,
                                       const std::vector<FileFilter>& filters) override {
        std::lock_guard lock(mu_);
        saveCalls_.push_back({title, defaultName, filters});
        // An empty path stands for a cancelled dialog, as the empty list does when opening files.
        if (saveAnswers_.empty()) return std::string();
        auto answer = std::move(saveAnswers_.front());
        saveAnswers_.pop_front();
        return answer;
    }
    Result<bool> printPdf(const std::string& pdf) override {
        std::lock_guard lock(mu_);
        ++printCount_;
        // Checked before cancellation, so a scripted error wins if both are set. Neither is
        // cleared here, so every later print ends the same way.
        if (printError_) return printError_;
        if (printCancelled_) return false;
        printed_.push_back(pdf);
        return true;
    }
    void stopPrint() override {}
    void emitEvent(const std::string& name, const nlohmann::json& data) override {
        lock_([&] { events_.push_back({name, data}); });
    }
    void quit() override { lock_([&] { ++quitCount_; }); }

private:
    // Runs f with the mutex held. The mutex is not recursive, so f must touch the fields directly
    // and never call a method that locks.
    template <typename F>
    void lock_(F f) {
        std::lock_guard lock(mu_);
        f();
    }
    // Takes a reference so that the copy is made under the lock; a by-value parameter would be
    // copied before the lock is taken.
    template <typename T>
    T copy_(const T& v) const {
        std::lock_guard lock(mu_);
        return v;
    }

    // Mutable so that the const getters can lock it.
    mutable std::mutex mu_;
    // The shell's defaults: 1024 × 768, minimum 800 × 600, one 1920 × 1080 primary screen.
    int64_t x_ = 448, y_ = 156, w_ = 1024, h_ = 768;
    int64_t minW_ = 800, minH_ = 600;
    Result<std::vector<ScreenInfo>> screens_ = std::vector<ScreenInfo>{{1920, 1080, true}};
    std::deque<Result<std::vector<std::string>>> openAnswers_;
    std::deque<Result<std::string>> saveAnswers_;
    Error printError_;
    bool printCancelled_ = false;
    std::vector<std::string> printed_;
    std::vector<std::string> calls_;
    std::vector<OpenDialogCall> openCalls_;
    std::vector<SaveDialogCall> saveCalls_;
    std::vector<Event> events_;
    int printCount_ = 0;
    int quitCount_ = 0;
};

}  // namespace tq::test
