#include "foundation/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace tressel {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
constexpr qsizetype kAdviseFrom = qsizetype(8) << 20;

// Asks for huge pages for the `size` bytes at `data`, and with `populate`
// for all their pages at once, from kAdviseFrom bytes on.
void adviseLarge(char* data, std::uintptr_t size, bool populate) {
    if (size < std::uintptr_t(kAdviseFrom)) {
        return;
    }
    // Only whole huge pages inside the array are advised: the advice must
    // not reach memory the allocator hands to anyone else.
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
    if (end > first) {
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);  // a refusal changes nothing
    }
    if (!populate) {
        return;
    }
    // The pages are faulted in at once, in the kernel, rather than one
    // trap at a time as they are first written; the array is written
    // whole by its users anyway. Kernels without it refuse the advice.
    const std::uintptr_t pageMask = std::uintptr_t(::sysconf(_SC_PAGESIZE)) - 1;
    const std::uintptr_t from = (start + pageMask) & ~pageMask;
    const std::uintptr_t to = (start + size) & ~pageMask;
    if (to > from) {
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    }
}

QByteArray largeArray(qsizetype size, bool populate) {
    QByteArray bytes(size, Qt::Uninitialized);
    adviseLarge(bytes.data(), static_cast<std::uintptr_t>(size), populate);
    return bytes;
}

}  // namespace

QByteArray uninitializedLargeBuffer(qsizetype size) {
    return largeArray(size, true);
}

QByteArray uninitializedLargeRoom(qsizetype size) {
    return largeArray(size, false);
}

void* allocateLargeBlock(std::size_t size) {
    void* block = std::malloc(size);
    if (block) {
        adviseLarge(static_cast<char*>(block), static_cast<std::uintptr_t>(size), true);
    }
    return block;
}

}  // namespace tressel
