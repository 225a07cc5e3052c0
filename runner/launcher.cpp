// tressel: what the user starts. It starts the desktop program beside it,
// tressel-desktop, in the same process (same arguments, same process id)
// with the heap on huge pages (foundation/huge_page_heap.h). It links neither
// Qt nor the application, so the start costs one small program's loading.
#include "foundation/huge_page_heap.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int, char** argv) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::fprintf(stderr, "tressel: cannot find its own folder: %s\n", std::strerror(errno));
        return 127;
    }
    std::string path(self, size_t(length));
    path.erase(path.rfind('/') + 1);
    path += "tressel-desktop";
    tressel::executeWithHugePageHeap(path.c_str(), argv);
    std::fprintf(stderr, "tressel: cannot start %s: %s\n", path.c_str(), std::strerror(errno));
    return 127;
}
