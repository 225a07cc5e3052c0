#pragma once

// Byte arrays for whole files, archives and sealed containers. Every fresh
// page of a large allocation costs a page fault when it is first written, and
// on virtual machines such a fault is dear: writing a fresh 150 MB array can
// take longer than encrypting it. Past a few megabytes the kernel is asked
// to back the array with huge pages, which takes hundreds of times fewer
// faults, and to fault its pages in all at once rather than one trap per
// page. Only requests: where they are not to be had, the array is an
// ordinary one.
#include <QByteArray>

#include <cstddef>

namespace tressel {

// `size` bytes whose contents are undefined until written.
QByteArray uninitializedLargeBuffer(qsizetype size);

// The same for an array of which only a part is likely to be written (room
// for output of unknown size up to a bound): huge pages are asked for, but
// each page is faulted in only when it is first written.
QByteArray uninitializedLargeRoom(qsizetype size);

// `size` bytes from malloc, to be released with free, taken as
// uninitializedLargeBuffer takes its array (for a library that frees what it
// is given); null when malloc has none.
void* allocateLargeBlock(std::size_t size);

}  // namespace tressel
