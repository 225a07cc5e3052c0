#pragma once

// The heap on transparent huge pages. A large workbook or document is read
// into several hundred megabytes of fresh memory, and where every 4 KiB page
// of it costs a fault of its own (in a virtual machine, an expensive one) the
// faults outweigh the work done in the memory. glibc's allocator asks the
// kernel for huge pages when its "glibc.malloc.hugetlb" tunable is 1, and
// reads the tunable only at start, from the environment.

#include <QByteArray>

namespace tressel {

inline constexpr char kHugePageTunable[] = "glibc.malloc.hugetlb=1";

// Starts this program again, with the same arguments and the tunable added
// to GLIBC_TUNABLES, unless the tunable is set already (by this or by the
// user, whose value stays). Returns only when the program goes on as
// started: the tunable set (every thread then allocates from the one heap
// that gets huge pages), or the restart refused. Call first in main(),
// before any thread is started.
void restartWithHugePageHeap(char** argv);

// A GLIBC_TUNABLES value without the huge-page setting: for a program that is
// not ours and is to run with glibc's defaults there. Empty when nothing
// else is left.
QByteArray tunablesWithoutHugePageHeap(const QByteArray& tunables);

}  // namespace tressel
