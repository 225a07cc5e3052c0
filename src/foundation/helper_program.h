#pragma once

// What the helper programs (the PDF helper and its drawing processes, the
// slides' drawing process) and the code that starts them share: how a
// helper's process is set up between fork and exec, the processor-time
// limit the kernel holds it to, and writing its replies whole. Plain system
// calls and Qt Core only: the PDF helper builds this file into itself.

#include <chrono>
#include <cstddef>
#include <optional>

#include <sys/resource.h>
#include <sys/types.h>

namespace tressel {

// The kernel's limits a helper's process starts under, besides those it
// inherits: its processor time (RLIMIT_CPU) and its private writable memory
// (RLIMIT_DATA), each when given.
struct HelperChildLimits {
    std::optional<rlimit> processor;
    std::optional<rlimit> memory;
};

// In a helper's process between fork and exec (system calls only: another
// thread of the parent may have held a lock when it forked): the process
// ends with the thread that started it, however that ends (PR_SET_PDEATHSIG;
// should `parent` have ended before, it is no longer its parent and the
// process is not set up), writes no core file (its memory holds what it
// read), and takes `limits`. False when any of this fails: the caller then
// ends the process (`_exit(127)`) rather than run it unbounded.
bool setUpHelperChild(pid_t parent, const HelperChildLimits& limits) noexcept;

// The kernel's processor-time limit on a helper's process, behind the work
// meter: the processor time its work is expected to take, `kKernelProcessorMultiple`
// times over, never under the floor; past this soft limit the process is
// signalled (SIGXCPU) and answers in the meter's words, and past the hard
// limit, `kKernelProcessorGrace` on, the kernel kills it.
inline constexpr int kKernelProcessorMultiple = 3;
inline constexpr std::chrono::seconds kKernelProcessorFloor{30};
inline constexpr std::chrono::seconds kKernelProcessorGrace{5};
// A step of a work meter in processor time: about a nanosecond of work on
// an ordinary machine (the build machine's figures: 0.7 to 1.1 ns), and half
// as much again as room for a busy one.
inline constexpr double kProcessorNanosecondsPerStep = 1.5;

// The processor time `steps` of a meter's work take (`kProcessorNanosecondsPerStep`).
std::chrono::milliseconds processorTimeForSteps(double steps);

// The soft limit, in whole seconds, for work expected to take `expected`
// processor time; the positive whole number the environment variable
// `setting` holds (tests), at most a day, when it holds one.
std::chrono::seconds kernelProcessorSeconds(std::chrono::milliseconds expected, const char* setting);

// Writes the `size` bytes at `data` to `descriptor` whole: again after a
// short write and after one a signal interrupted. False once the descriptor
// takes no more (the reader has gone). System calls only: a signal handler
// may call it.
bool writeAll(int descriptor, const void* data, std::size_t size) noexcept;

}  // namespace tressel
