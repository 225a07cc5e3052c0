#pragma once

// Limits that tests lower for as long as a scope lives, so that a boundary is
// reached with a small input rather than a huge one. Each limit type has its
// own slot; `Tag` tells apart two limits of one type.

#include <atomic>
#include <utility>

namespace tressel {

template <typename Value, typename Tag = Value>
class TestingOverride {
public:
    // The innermost live scope's value, or `fallback` when none lives.
    static Value current(const Value& fallback = Value{}) {
        const Value* value = slot().load();
        return value ? *value : fallback;
    }

    // While one lives, current() answers `value` on every thread.
    class Scope {
    public:
        explicit Scope(Value value) : value_(std::move(value)), previous_(slot().exchange(&value_)) {}
        ~Scope() { slot().store(previous_); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Value value_;
        const Value* previous_;
    };

private:
    static std::atomic<const Value*>& slot() {
        static std::atomic<const Value*> value{nullptr};
        return value;
    }
};

}  // namespace tressel
