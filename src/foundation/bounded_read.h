#pragma once

// The loop of every whole-file read, header-only so that the PDF helper reads
// files as the application does. It never trusts a size taken before the
// read: it counts what each read gave and stops as soon as the count passes
// its limit, a piece past it at most.
#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>

#include <unistd.h>

namespace tressel {

// A read of up to `size` bytes that goes on after an interruption: what the
// file gave (0 at its end), or -1 on a failure (errno says which).
inline ssize_t readSome(int fd, char* data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

// How a whole read ended: at the file's end, past its limit, or on a failed
// read (`error` is its errno).
struct WholeRead {
    enum class End { Whole, PastLimit, Failed };
    End end = End::Whole;
    int error = 0;
};

// Reads the open file `fd` from where it stands to its end into `bytes`,
// whose size on entry is the room to fill first (a guess, never trusted;
// empty is fine). Reads ask for `step` bytes at least, also when the limit
// is near (some /proc files answer only whole records), and the room grows
// by doubling. `afterPiece(got, total)` is called after each piece, before
// the limit is checked. On return `bytes` holds what was read.
template <typename AfterPiece>
WholeRead readWhole(int fd, QByteArray& bytes, qint64 limit, qint64 step, AfterPiece&& afterPiece) {
    constexpr qint64 kLargest = std::numeric_limits<qsizetype>::max();
    const qint64 ceiling = limit > kLargest - step ? kLargest : limit + step;
    qint64 filled = 0;
    for (;;) {
        if (bytes.size() - filled < step) {
            bytes.resize(qsizetype(std::min<qint64>(std::max<qint64>(filled * 2, filled + step), ceiling)));
        }
        const ssize_t got = readSome(fd, bytes.data() + filled, std::size_t(bytes.size() - filled));
        if (got < 0) {
            const int error = errno;
            bytes.resize(qsizetype(filled));
            return {WholeRead::End::Failed, error};
        }
        if (got == 0) {
            bytes.resize(qsizetype(filled));
            return {};
        }
        filled += got;
        afterPiece(qint64(got), filled);
        if (filled > limit) {
            bytes.resize(qsizetype(filled));
            return {WholeRead::End::PastLimit, 0};
        }
    }
}

}  // namespace tressel
