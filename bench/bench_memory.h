#pragma once

// Peak memory of a benchmark process, from the kernel's accounting.
#include <cstdlib>
#include <fstream>
#include <string>

namespace tressel::bench {

// Resets the process's resident-set high-water mark where the kernel allows it.
inline void resetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    if (clear) {
        clear << "5";
    }
}

// A size line of /proc/self/status ("VmHWM", "VmRSS") in bytes; 0 when unknown.
inline long long statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = field + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::atoll(line.c_str() + prefix.size()) * 1024;
        }
    }
    return 0;
}

// The resident-set high-water mark in bytes; 0 when unknown.
inline long long peakMemoryBytes() { return statusBytes("VmHWM"); }

// The resident set now, in bytes; 0 when unknown.
inline long long residentMemoryBytes() { return statusBytes("VmRSS"); }

}  // namespace tressel::bench
