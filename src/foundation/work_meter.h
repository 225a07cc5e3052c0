#pragma once

// The time guarantee of one operation (a Word admission, an Excel analysis, a
// slide preview run, a PDF helper subcommand, ...): its inner loops charge
// their steps to one meter, and when the operation's fixed budget is spent the
// operation ends with its own refusal. The budget is a count of steps, not a
// clock, so a document is accepted or refused the same on every machine.
//
// Use:
//   WorkMeter meter(kOperationBudget, "Excel analysis");
//   WorkMeter::Use use(meter);        // the meter this thread charges
//   ... chargeWork(cellsInRow);       // deep inside the loops
//
// or hand the meter down and call `meter.charge(n)` directly. `charge` throws
// `WorkLimitExceeded` once the total passes the budget; `tryCharge` charges only
// what still fits and answers false otherwise (for work that stops early and
// shows what it did, such as previews). Charging is thread-safe.
//
// Header-only: the PDF helper and the local server use it without `app`.

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <string_view>

namespace tressel {

// The refusal of an operation whose work meter is spent. `what()` is the
// user's text: "This document needs more work than Tressel allows for one
// <operation>. Nothing was written."
class WorkLimitExceeded : public std::runtime_error {
public:
    explicit WorkLimitExceeded(std::string operation)
        : std::runtime_error(text(operation)), operation_(std::move(operation)) {}

    const std::string& operation() const noexcept { return operation_; }

    static std::string text(std::string_view operation) {
        std::string out = "This document needs more work than Tressel allows for one ";
        out += operation;
        out += ". Nothing was written.";
        return out;
    }

private:
    std::string operation_;
};

class WorkMeter {
public:
    using Steps = std::uint64_t;

    // `operation` names the work in the refusal ("Excel analysis").
    // While a `BudgetForTesting` lives, its budget replaces `budget`.
    WorkMeter(Steps budget, std::string operation)
        : budget_(testBudget().load(std::memory_order_relaxed) ? testBudget().load(std::memory_order_relaxed)
                                                                : budget),
          operation_(std::move(operation)) {}

    WorkMeter(const WorkMeter&) = delete;
    WorkMeter& operator=(const WorkMeter&) = delete;

    // Charges `steps`; throws `WorkLimitExceeded` once the total passes the budget.
    void charge(Steps steps = 1) {
        const Steps total = used_.fetch_add(steps, std::memory_order_relaxed) + steps;
        if (total > budget_ || total < steps) [[unlikely]]
            throw WorkLimitExceeded(operation_);
    }

    // Charges `steps` when they fit in what is left and answers true; else
    // charges nothing and answers false.
    bool tryCharge(Steps steps) {
        Steps used = used_.load(std::memory_order_relaxed);
        do {
            if (steps > budget_ || used > budget_ - steps)
                return false;
        } while (!used_.compare_exchange_weak(used, used + steps, std::memory_order_relaxed));
        return true;
    }

    // Whether `steps` more would still fit.
    bool fits(Steps steps) const {
        const Steps used = used_.load(std::memory_order_relaxed);
        return steps <= budget_ && used <= budget_ - steps;
    }

    bool spent() const { return used_.load(std::memory_order_relaxed) >= budget_; }
    Steps used() const { return used_.load(std::memory_order_relaxed); }
    Steps budget() const { return budget_; }
    Steps remaining() const {
        const Steps used = used_.load(std::memory_order_relaxed);
        return used >= budget_ ? 0 : budget_ - used;
    }
    const std::string& operation() const { return operation_; }

    [[noreturn]] void refuse() const { throw WorkLimitExceeded(operation_); }

    // Adds `steps` without checking the budget: for steps counted elsewhere
    // and settled where no refusal may be thrown (the next charge refuses).
    void addUnchecked(Steps steps) noexcept { used_.fetch_add(steps, std::memory_order_relaxed); }

    // The meter the current thread charges through `chargeWork`, or null.
    static WorkMeter* current() { return currentSlot(); }

    // Makes `meter` the current thread's meter while it lives (and restores
    // the one before). Worker threads of an operation take their own `Use`.
    class Use {
    public:
        explicit Use(WorkMeter& meter) : previous_(currentSlot()) { currentSlot() = &meter; }
        ~Use() { currentSlot() = previous_; }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        WorkMeter* previous_;
    };

    // While one lives, every meter made (on any thread) gets `budget` instead
    // of its own: tests lower budgets rather than build huge inputs.
    class BudgetForTesting {
    public:
        explicit BudgetForTesting(Steps budget) : previous_(testBudget().exchange(budget)) {}
        ~BudgetForTesting() { testBudget().store(previous_); }
        BudgetForTesting(const BudgetForTesting&) = delete;
        BudgetForTesting& operator=(const BudgetForTesting&) = delete;

    private:
        Steps previous_;
    };

private:
    static WorkMeter*& currentSlot() {
        static thread_local WorkMeter* meter = nullptr;
        return meter;
    }
    static std::atomic<Steps>& testBudget() {
        static std::atomic<Steps> budget{0};
        return budget;
    }

    const Steps budget_;
    std::atomic<Steps> used_{0};
    const std::string operation_;
};

// While one lives, `chargeWork` on its thread counts the steps for the
// thread's meter here and gives them to the meter a batch at a time (and at
// `settle`), for walks that charge a step per node: one add to the shared
// counter per batch rather than per step. A batch never reaches past what the
// meter had left when it began, so, with no other thread charging the meter
// meanwhile, the refusal comes at the same step as it would unbatched; steps
// another thread charges meanwhile are seen at the next batch. Call `settle`
// where the walk ends normally (it may refuse); if the walk is cut short, the
// steps counted are added as it goes. Steps charged while another meter is
// the thread's (`WorkMeter::Use`) go to that meter as before.
class WorkChargeBatch {
public:
    static constexpr WorkMeter::Steps kBatch = 4096;

    WorkChargeBatch() : meter_(WorkMeter::current()), previous_(slot()) {
        slot() = this;
        begin();
    }
    ~WorkChargeBatch() {
        slot() = previous_;
        if (meter_ && pending_) {
            meter_->addUnchecked(pending_);
        }
    }
    WorkChargeBatch(const WorkChargeBatch&) = delete;
    WorkChargeBatch& operator=(const WorkChargeBatch&) = delete;

    // Gives the meter what is counted; throws `WorkLimitExceeded` as the
    // meter's `charge` does. (Out of line: `charge` below is inlined into
    // every walk, and comes here once a batch.)
    [[gnu::noinline]] void settle() {
        const WorkMeter::Steps steps = pending_;
        pending_ = 0;
        if (meter_) {
            meter_->charge(steps);
        }
        begin();
    }

    // The batch `chargeWork` counts into on this thread for `meter`, or null.
    static WorkChargeBatch* of(WorkMeter* meter) {
        WorkChargeBatch* batch = slot();
        return batch && batch->meter_ == meter ? batch : nullptr;
    }

    void charge(WorkMeter::Steps steps) {
        pending_ += steps;
        if (pending_ >= limit_ || pending_ < steps) [[unlikely]] {
            settle();
        }
    }

private:
    static WorkChargeBatch*& slot() {
        static thread_local WorkChargeBatch* batch = nullptr;
        return batch;
    }

    void begin() {
        const WorkMeter::Steps left = meter_ ? meter_->remaining() : WorkMeter::Steps(-1);
        limit_ = left < kBatch ? left : kBatch;
    }

    WorkMeter* meter_;
    WorkChargeBatch* previous_;
    WorkMeter::Steps pending_ = 0;
    WorkMeter::Steps limit_ = 0;
};

// Charges the current thread's meter, if it has one (through the thread's
// `WorkChargeBatch` for that meter, while one lives). Always inlined: walks
// call it for every node, and a call costs more than the charge.
[[gnu::always_inline]] inline void chargeWork(WorkMeter::Steps steps = 1) {
    if (WorkMeter* meter = WorkMeter::current()) {
        if (WorkChargeBatch* batch = WorkChargeBatch::of(meter)) {
            batch->charge(steps);
        } else {
            meter->charge(steps);
        }
    }
}

// What a share of an operation's work done on a helper thread gave: its
// value (true for work that gives none), what stopped it, and the steps it
// counted.
template <typename Value>
struct OwnMeterOutcome {
    std::optional<Value> value;
    std::exception_ptr failure;
    WorkMeter::Steps steps = 0;
};

// Runs `work` on the calling thread counting its steps on a meter of its own
// that holds what is left of `meter`'s budget (on none when `meter` is null),
// and catches what stops it. The caller charges `steps` to `meter` once it
// takes the outcome: two threads charging one counter step by step wait on
// each other, and the operation is still refused, in its own words, when the
// shares together pass its budget.
template <typename Work>
auto onOwnMeter(WorkMeter* meter, Work&& work) {
    using Result = std::invoke_result_t<Work&>;
    OwnMeterOutcome<std::conditional_t<std::is_void_v<Result>, bool, Result>> outcome;
    std::optional<WorkMeter> own;
    std::optional<WorkMeter::Use> use;
    if (meter) {
        own.emplace(meter->remaining(), meter->operation());
        use.emplace(*own);
    }
    try {
        if constexpr (std::is_void_v<Result>) {
            work();
            outcome.value.emplace(true);
        } else {
            outcome.value.emplace(work());
        }
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    outcome.steps = own ? own->used() : 0;
    return outcome;
}

}  // namespace tressel
