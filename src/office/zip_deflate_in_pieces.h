#pragma once

// An entry's bytes deflated a piece at a time on threads side by side, as
// the form a zip entry copies (`ZipWriteEntry::asStored`): each piece is
// deflated with the 32 KiB before it as its dictionary and ends on a byte
// boundary, the last one ends the stream, and the pieces' CRC-32s are
// combined. The stream inflates to the bytes as one stream's would (its
// bytes differ from one stream's: a little larger).

#include "office/zip_archive_reader.h"

#include <QByteArray>

#include <optional>

namespace tressel {

// The deflated form of `bytes` at `level` (1-9) in `pieces` pieces, or
// nothing when the encoder fails.
std::optional<ZipStoredForm> deflateInPieces(const QByteArray& bytes, int level, int pieces);

}  // namespace tressel
