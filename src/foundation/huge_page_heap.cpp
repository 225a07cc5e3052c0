#include "foundation/huge_page_heap.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace tressel {

namespace {

constexpr char kTunables[] = "GLIBC_TUNABLES";
constexpr char kTunableName[] = "glibc.malloc.hugetlb";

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

std::string tunables() {
    const char* value = std::getenv(kTunables);
    return value ? value : "";
}

}  // namespace

void executeWithHugePageHeap(const char* path, char** argv) {
    const char* found = std::getenv(kTunables);
    const std::string before = found ? found : "";
    if (before.find(kTunableName) != std::string::npos) {
        execv(path, argv);
        return;
    }
    const std::string after = before.empty() ? std::string(kHugePageTunable) : before + ':' + kHugePageTunable;
    if (setenv(kTunables, after.c_str(), 1) != 0) {
        return;
    }
    execv(path, argv);
    if (found) {
        setenv(kTunables, before.c_str(), 1);
    } else {
        unsetenv(kTunables);
    }
}

void restartWithHugePageHeap(char** argv) {
    if (sanitized() || !argv || !argv[0] || tunables().find(kTunableName) != std::string::npos) {
        return;
    }
    // The program's own path, not /proc/self/exe, which would name the
    // process "exe".
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        self[length] = '\0';
        executeWithHugePageHeap(self, argv);
    }
}

void useHugePageHeapIfStartedWithIt() {
    const std::string value = tunables();
    if (!sanitized() && value.find(kTunableName) != std::string::npos &&
        value.find(std::string(kTunableName) + "=0") == std::string::npos) {
        mallopt(M_ARENA_MAX, 1);
    }
}

std::string tunablesWithoutHugePageHeap(const std::string& tunables) {
    std::string kept;
    std::istringstream items(tunables);
    for (std::string item; std::getline(items, item, ':');) {
        if (!item.empty() && item != kHugePageTunable) {
            kept += (kept.empty() ? "" : ":") + item;
        }
    }
    return kept;
}

}  // namespace tressel
