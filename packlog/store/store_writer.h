#pragma once
// The writer thread that both of packlog's writers of the database (the answer store and the
// bank journal) run on their own connection: callers queue work without waiting for the disk; the
// thread wakes when asked or after a set time and commits what is queued in one transaction; a
// batch whose commit failed goes back in front of the queue and is tried again; flush() waits for
// everything queued before it; errors are told once per message in a row. What differs between
// the two, their batch and its commit, comes in as hooks.

#include "packlog/store/store_error.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zelk::packlog {

// Batch: default-constructible and movable, with size(): the units of work it holds (what
// flush() counts), zero when there is nothing to commit.
template <typename Batch>
class StoreWriter {
public:
    // What the owner's calls and hooks see, always under the writer's lock.
    struct Queue {
        Batch pending {};
        std::uint64_t queued = 0;  // units of work queued so far
        std::uint64_t settled = 0; // of those, how many are committed (or dropped by the owner)
        std::string lastError {};  // the latest error, until a commit succeeds
    };

    struct Hooks {
        // Under the lock at each wake-up: what to commit now, taken out of the queue. When
        // empty, all that is pending.
        std::function<Batch(Queue& queue, bool stopping)> take {};
        // Off the lock: writes the batch (never an empty one) in one transaction. A failure is an
        // exception (told through onError), or false once the hook has said why (fail()).
        std::function<bool(const Batch& batch)> commit {};
        // Off the lock, after every wake-up, whatever the commit did: pruning and the like.
        std::function<void(const Batch& batch, bool written, bool stopping)> afterCommit {};
        // Under the lock, after a batch (an empty one too) was written.
        std::function<void(Queue& queue, const Batch& batch)> committed {};
        // Under the lock: a batch whose commit failed, back in front of what came meanwhile.
        std::function<void(Queue& queue, Batch&& failed)> putBack {};
        // Told of each error once per message in a row, mostly on the writer thread.
        std::function<void(const std::string& message)> onError {};
    };

    struct Timing {
        std::chrono::milliseconds wakeEvery; // the longest sleep between two wake-ups
        std::chrono::milliseconds retryAfter; // the sleep after a failed commit, at most
    };

    // Starts nothing: start() does, once the owner's members the hooks use exist.
    StoreWriter(Hooks hooks, Timing timing) : hooks_(std::move(hooks)), timing_(timing) {}
    // Stops the thread, when the owner has not (the owner should, while its hooks' members live).
    ~StoreWriter() { stop(); }
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }

    // Runs last (when given) under the lock, then commits what is queued and ends the thread;
    // errors go to onError. Returns at once when it was not started or has stopped.
    void stop(const std::function<void(Queue& queue)>& last = {})
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard lock(mutex_);
            if (last)
                last(queue_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Runs change under the lock (which counts what it queues in queue.queued); with wake, the
    // thread wakes to commit at once.
    template <typename Change>
    void update(Change&& change, bool wake)
    {
        {
            std::lock_guard lock(mutex_);
            change(queue_);
            wanted_ = wanted_ || wake;
        }
        if (wake)
            wake_.notify_all();
    }

    // What read returns from the queue, under the lock.
    template <typename Read>
    auto inspect(Read&& read) const
    {
        std::lock_guard lock(mutex_);
        return read(static_cast<const Queue&>(queue_));
    }

    // Runs before (when given) under the lock, wakes the thread and returns once everything
    // queued by then is settled; StoreError with the latest error when a commit failed meanwhile
    // (the work stays queued for a retry).
    void flush(const std::function<void(Queue& queue)>& before = {})
    {
        std::unique_lock lock(mutex_);
        if (before)
            before(queue_);
        const std::uint64_t target = queue_.queued;
        const std::uint64_t failuresBefore = failures_;
        wanted_ = true;
        wake_.notify_all();
        committed_.wait(lock, [&] { return queue_.settled >= target || failures_ != failuresBefore; });
        if (queue_.settled < target)
            throw StoreError(queue_.lastError);
    }

    // Keeps message as the latest error and tells onError, unless it told the same one last.
    void report(const std::string& message)
    {
        bool repeated = false;
        {
            std::lock_guard lock(mutex_);
            queue_.lastError = message;
            repeated = message == lastTold_;
            lastTold_ = message;
        }
        if (!repeated && hooks_.onError)
            hooks_.onError(message);
    }

    // Keeps message as the latest error without telling onError: the owner has told it its own way.
    void fail(const std::string& message)
    {
        std::lock_guard lock(mutex_);
        queue_.lastError = message;
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        auto next = std::chrono::steady_clock::now() + timing_.wakeEvery;
        for (;;) {
            wake_.wait_until(lock, next, [&] { return wanted_ || stopping_; });
            next = std::chrono::steady_clock::now() + timing_.wakeEvery;
            const bool stopping = stopping_;
            wanted_ = false;
            Batch batch = hooks_.take ? hooks_.take(queue_, stopping) : std::exchange(queue_.pending, Batch {});
            const std::uint64_t units = batch.size();
            lock.unlock();

            const bool written = units == 0 || tryCommit(batch);
            if (hooks_.afterCommit)
                hooks_.afterCommit(batch, written, stopping);

            lock.lock();
            if (written) {
                queue_.settled += units;
                if (units != 0) {
                    queue_.lastError.clear();
                    lastTold_.clear();
                }
                if (hooks_.committed)
                    hooks_.committed(queue_, batch);
            } else if (!stopping) {
                hooks_.putBack(queue_, std::move(batch));
                ++failures_;
                next = std::min(next, std::chrono::steady_clock::now() + timing_.retryAfter);
            }
            committed_.notify_all();
            // A failure at the stop has been told; what is left is lost with the process.
            if (stopping && (!written || queue_.pending.size() == 0))
                return;
        }
    }

    bool tryCommit(const Batch& batch)
    {
        try {
            return hooks_.commit(batch);
        } catch (const std::exception& error) {
            // Nothing may leave the writer thread: the batch stays queued and the error is told.
            report(error.what());
            return false;
        }
    }

    const Hooks hooks_;
    const Timing timing_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;      // the thread: a commit is wanted or the writer stops
    std::condition_variable committed_; // flush(): a wake-up's commit ended
    Queue queue_;
    std::uint64_t failures_ = 0; // commits that failed so far
    std::string lastTold_;       // the error onError was told last, until a commit succeeds
    bool wanted_ = false;
    bool stopping_ = false;

    std::thread thread_; // last: starts once everything above exists
};

} // namespace zelk::packlog
