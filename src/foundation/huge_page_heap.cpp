#include "foundation/huge_page_heap.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tressel {

namespace {

constexpr char kTunables[] = "GLIBC_TUNABLES";
constexpr char kTunableName[] = "glibc.malloc.hugetlb";
// What GLIBC_TUNABLES was before the tunable was added: "unset", or "set:"
// and its value. Present only in a program started with the tunable added.
constexpr char kTunablesBefore[] = "TRESSEL_GLIBC_TUNABLES_BEFORE";
constexpr char kUnset[] = "unset";
constexpr char kSetPrefix[] = "set:";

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
        // The user's own setting: the program keeps the environment it has.
        unsetenv(kTunablesBefore);
        execv(path, argv);
        return;
    }
    const std::string after = before.empty() ? std::string(kHugePageTunable) : before + ':' + kHugePageTunable;
    const std::string record = found ? kSetPrefix + before : std::string(kUnset);
    if (setenv(kTunablesBefore, record.c_str(), 1) != 0 || setenv(kTunables, after.c_str(), 1) != 0) {
        unsetenv(kTunablesBefore);
        return;
    }
    execv(path, argv);
    unsetenv(kTunablesBefore);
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
    // glibc has read the tunable; every program started from here (the
    // user's viewer, browser and mail composer among them) gets the
    // environment this one was started with.
    const char* recorded = std::getenv(kTunablesBefore);
    if (!recorded) {
        return;
    }
    const std::string before = recorded;
    if (before == kUnset) {
        unsetenv(kTunables);
    } else if (before.rfind(kSetPrefix, 0) == 0) {
        setenv(kTunables, before.c_str() + std::strlen(kSetPrefix), 1);
    } else {
        const std::string kept = tunablesWithoutHugePageHeap(value);
        kept.empty() ? unsetenv(kTunables) : setenv(kTunables, kept.c_str(), 1);
    }
    unsetenv(kTunablesBefore);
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
