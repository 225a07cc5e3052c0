#pragma once

#include <QObject>
#include <QPointer>

#include <coroutine>
#include <deque>
#include <mutex>
#include <utility>

namespace tressel {

// A counting gate for helper processes: at most `capacity` runs hold a slot
// at once; later ones wait, without blocking their thread, until a slot is
// handed back. Waiters are served in arrival order and resumed on the thread
// that awaited. Safe to use from several threads.
class HelperRunSlots {
public:
    explicit HelperRunSlots(int capacity);
    HelperRunSlots(const HelperRunSlots&) = delete;
    HelperRunSlots& operator=(const HelperRunSlots&) = delete;

    // A held slot; handed back when destroyed.
    class Lease {
    public:
        Lease() = default;
        explicit Lease(HelperRunSlots* gate) : gate_(gate) {}
        Lease(Lease&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        bool held() const { return gate_ != nullptr; }

    private:
        HelperRunSlots* gate_ = nullptr;
    };

    class Acquire {
    public:
        explicit Acquire(HelperRunSlots& gate) : gate_(gate) {}
        bool await_ready();
        bool await_suspend(std::coroutine_handle<> waiting);
        Lease await_resume() { return Lease(&gate_); }

    private:
        HelperRunSlots& gate_;
    };

    // co_await slots.acquire() gives a Lease once a slot is free.
    Acquire acquire() { return Acquire(*this); }

    int capacity() const { return capacity_; }
    int inUse() const;
    int waiting() const;

    // The process-wide gate of helper runs: as many slots as the machine has
    // cores.
    static HelperRunSlots& shared();

private:
    struct Waiter {
        QPointer<QObject> context;  // lives in the waiting coroutine's thread
        std::coroutine_handle<> handle;
    };

    bool tryTake();
    void release();

    const int capacity_;
    mutable std::mutex mutex_;
    int inUse_ = 0;
    std::deque<Waiter> waiters_;
};

}  // namespace tressel
