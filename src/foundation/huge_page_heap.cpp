#include "foundation/huge_page_heap.h"

#include <QList>

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tressel {

namespace {

constexpr char kTunables[] = "GLIBC_TUNABLES";

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

}  // namespace

void restartWithHugePageHeap(char** argv) {
#if defined(__GLIBC__)
    // A sanitizer's allocator is not glibc's, and its runtime starts once.
    if (sanitized() || !argv || !argv[0]) {
        return;
    }
    const char* found = std::getenv(kTunables);
    const std::string before = found ? found : "";
    if (before.find("glibc.malloc.hugetlb") != std::string::npos) {
        // glibc advises huge pages for its main heap only: every thread
        // allocates there, the parser's second thread and the background
        // work of the application alike (set here, not in the environment,
        // so that other programs started from here keep their arenas).
        if (before.find("glibc.malloc.hugetlb=0") == std::string::npos) {
            mallopt(M_ARENA_MAX, 1);
        }
        return;
    }
    const std::string after = before.empty() ? std::string(kHugePageTunable) : before + ':' + kHugePageTunable;
    if (setenv(kTunables, after.c_str(), 1) != 0) {
        return;
    }
    // The program's own path, not /proc/self/exe, which would name the
    // process "exe".
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        self[length] = '\0';
        execv(self, argv);
    }
    // Not restarted: go on as started, the environment as it was.
    if (found) {
        setenv(kTunables, before.c_str(), 1);
    } else {
        unsetenv(kTunables);
    }
#else
    (void)argv;
#endif
}

QByteArray tunablesWithoutHugePageHeap(const QByteArray& tunables) {
    QList<QByteArray> kept;
    for (const QByteArray& item : tunables.split(':')) {
        if (!item.isEmpty() && item != kHugePageTunable) {
            kept.append(item);
        }
    }
    return kept.join(':');
}

}  // namespace tressel
