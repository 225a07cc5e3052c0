#include "foundation/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tressel {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
constexpr qsizetype kAdviseFrom = qsizetype(8) << 20;

QByteArray largeArray(qsizetype size, bool populate) {
    QByteArray bytes(size, Qt::Uninitialized);
    if (size >= kAdviseFrom) {
        // Only whole huge pages inside the array are advised: the advice must
        // not reach memory the allocator hands to anyone else.
        const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
        const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t end = (start + static_cast<std::uintptr_t>(size)) & ~(kHugePage - 1);
        if (end > first) {
            ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);  // a refusal changes nothing
        }
        if (!populate) {
            return bytes;
        }
        // The pages are faulted in at once, in the kernel, rather than one
        // trap at a time as they are first written; the array is written
        // whole by its users anyway. Kernels without it refuse the advice.
        const std::uintptr_t pageMask = std::uintptr_t(::sysconf(_SC_PAGESIZE)) - 1;
        const std::uintptr_t from = (start + pageMask) & ~pageMask;
        const std::uintptr_t to = (start + static_cast<std::uintptr_t>(size)) & ~pageMask;
        if (to > from) {
            ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
        }
    }
    return bytes;
}

}  // namespace

QByteArray uninitializedLargeBuffer(qsizetype size) {
    return largeArray(size, true);
}

QByteArray uninitializedLargeRoom(qsizetype size) {
    return largeArray(size, false);
}

}  // namespace tressel
