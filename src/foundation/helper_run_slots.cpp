#include "foundation/helper_run_slots.h"

#include <QThread>

#include <algorithm>

namespace tressel {

HelperRunSlots::HelperRunSlots(int capacity) : capacity_(std::max(1, capacity)) {}

HelperRunSlots::Lease& HelperRunSlots::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        if (gate_) gate_->release();
        gate_ = std::exchange(other.gate_, nullptr);
    }
    return *this;
}

HelperRunSlots::Lease::~Lease() {
    if (gate_) gate_->release();
}

bool HelperRunSlots::Acquire::await_ready() { return gate_.tryTake(); }

bool HelperRunSlots::Acquire::await_suspend(std::coroutine_handle<> waiting) {
    std::lock_guard lock(gate_.mutex_);
    if (gate_.inUse_ < gate_.capacity_ && gate_.waiters_.empty()) {
        ++gate_.inUse_;
        return false;  // a slot came free meanwhile: go on at once
    }
    // The context object marks the waiting thread; the releasing thread posts
    // the resumption to it.
    gate_.waiters_.push_back({QPointer<QObject>(new QObject), waiting});
    return true;
}

bool HelperRunSlots::tryTake() {
    std::lock_guard lock(mutex_);
    if (inUse_ < capacity_ && waiters_.empty()) {
        ++inUse_;
        return true;
    }
    return false;
}

void HelperRunSlots::release() {
    Waiter next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            --inUse_;
            return;
        }
        // The slot passes straight to the first waiter.
        next = waiters_.front();
        waiters_.pop_front();
    }
    QObject* context = next.context.data();
    if (!context) {
        release();  // that waiter is gone: the slot goes on to the next one
        return;
    }
    QMetaObject::invokeMethod(
        context,
        [context, handle = next.handle] {
            context->deleteLater();
            handle.resume();
        },
        Qt::QueuedConnection);
}

int HelperRunSlots::inUse() const {
    std::lock_guard lock(mutex_);
    return inUse_;
}

int HelperRunSlots::waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(waiters_.size());
}

HelperRunSlots& HelperRunSlots::shared() {
    static HelperRunSlots gate(QThread::idealThreadCount());
    return gate;
}

}  // namespace tressel
