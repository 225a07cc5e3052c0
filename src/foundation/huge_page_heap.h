#pragma once

// The heap on transparent huge pages. A large workbook or document is read
// into several hundred megabytes of fresh memory, and where every 4 KiB page
// of it costs a fault of its own (in a virtual machine, an expensive one) the
// faults outweigh the work done in the memory. glibc's allocator asks the
// kernel for huge pages when its "glibc.malloc.hugetlb" tunable is 1; it
// reads the tunable only when a program starts, from the environment, so the
// program is started with it: the `tressel` launcher starts the desktop
// program so. Plain C++ (the launcher links neither Qt nor the application).

#include <string>

namespace tressel {

inline constexpr char kHugePageTunable[] = "glibc.malloc.hugetlb=1";

// Executes `path` with `argv` and the tunable added to GLIBC_TUNABLES, unless
// the tunable is set already (by the user, whose value stays, or by an
// earlier start); what GLIBC_TUNABLES was before goes along in a variable of
// our own. Returns only when the program was not executed, with the
// environment as it was.
void executeWithHugePageHeap(const char* path, char** argv);

// Starts this program again that way when the tunable is not set yet
// (a sanitized build, whose allocator is not glibc's, never does).
void restartWithHugePageHeap(char** argv);

// When this program runs with the tunable, every thread is to allocate from
// the main heap: glibc asks for huge pages there only. Then, when the tunable
// was added at the start, GLIBC_TUNABLES is put back as it was before (unset,
// or the user's own value): glibc reads it only when a program starts, so
// this program keeps its heap, and every program started from here (the
// user's viewer, browser or mail composer, our own helpers) runs in the
// environment the user started us with. Call first in main(), before any
// thread starts; neither setting is passed on.
void useHugePageHeapIfStartedWithIt();

// A GLIBC_TUNABLES value without the huge-page setting: for a program that is
// not ours and is to run with glibc's defaults there. Empty when nothing else
// is left.
std::string tunablesWithoutHugePageHeap(const std::string& tunables);

}  // namespace tressel
