/*
 * Splits a byte array into spans, deflates each one separately and joins the results into a single
 * raw deflate stream with one CRC-32 and one size. The first span is worked on by the calling
 * thread and the others through std::async. The results are gathered in span order, because a
 * piece decodes only after the bytes that came before it. One failed piece makes the whole answer
 * empty.
 */
#include "office/zip_deflate_in_pieces.h"

#include <zlib.h>

#include <algorithm>
#include <future>
#include <vector>

namespace tressel {

namespace {

constexpr qsizetype kWindow = qsizetype(1) << 15;

struct DeflatedPiece {
    QByteArray data;
    uLong crc = 0;
    qsizetype size = 0;
    bool ok = false;
};

DeflatedPiece deflatePiece(const QByteArray& bytes, qsizetype from, qsizetype to, int level, bool last) {
    DeflatedPiece piece;
    piece.size = to - from;
    const auto* in = reinterpret_cast<const Bytef*>(bytes.constData());
    piece.crc = crc32_z(0, in + from, size_t(to - from));
    z_stream stream{};
    if (deflateInit2(&stream, std::clamp(level, 1, 9), Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return piece;
    }
    const qsizetype dictionary = std::min(kWindow, from);
    // A decoder already holds these bytes when it reaches this piece, so matches may point back
    // into them. The piece at 0 has none before it, and one starting at 10000 gets just 10000.
    if (dictionary > 0 && deflateSetDictionary(&stream, in + from - dictionary, uInt(dictionary)) != Z_OK) {
        deflateEnd(&stream);
        return piece;
    }
    // Markup deflates to a small part of itself: room for a quarter is taken
    // first and doubled as the encoder asks for more (up to its worst case,
    // and the empty block a flush ends with).
    const qsizetype worst = qsizetype(deflateBound(&stream, uLong(to - from))) + 64;
    piece.data.resize(std::min(worst, (to - from) / 4 + 4096));
    stream.next_in = const_cast<Bytef*>(in + from);
    stream.avail_in = uInt(to - from);
    // A sync flush ends on a byte boundary without marking a final block, so the next piece can be
    // appended; only the last piece may finish the stream.
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        // Set afresh each round, because the resize below may move the buffer; total_out counts
        // what is already written.
        stream.next_out = reinterpret_cast<Bytef*>(piece.data.data() + stream.total_out);
        stream.avail_out = uInt(piece.data.size() - qsizetype(stream.total_out));
        const int status = deflate(&stream, flush);
        // A flush is complete only when output room is left over. With avail_out at 0 the encoder
        // may still hold bytes, so the loop goes round again with a larger buffer.
        if (last ? status == Z_STREAM_END : status == Z_OK && stream.avail_in == 0 && stream.avail_out > 0) {
            piece.ok = true;
            break;
        }
        if ((status != Z_OK && status != Z_BUF_ERROR) || piece.data.size() >= worst) {
            break;
        }
        piece.data.resize(std::min(worst, piece.data.size() * 2));
    }
    piece.data.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return piece;
}

}  // namespace

std::optional<ZipStoredForm> deflateInPieces(const QByteArray& bytes, int level, int pieces) {
    const qsizetype size = bytes.size();
    // Each piece's counts fit the encoder's 32-bit ones.
    const qsizetype most = qsizetype(1) << 30;
    // Division rounded up: 10 bytes in 4 pieces give a step of 3 and spans 0-3, 3-6, 6-9 and 9-10.
    // The floor of 1 keeps the loop below moving, and the last term may make more pieces than were
    // asked for.
    const qsizetype step = std::max<qsizetype>(
        {qsizetype(1), (size + std::max(pieces, 1) - 1) / std::max(pieces, 1), (size + most - 1) / most});
    std::vector<std::pair<qsizetype, qsizetype>> spans;
    // Empty input still gets one span, 0 to 0, so that a finished, empty stream is produced.
    for (qsizetype from = 0; from < size || spans.empty(); from += step) {
        spans.emplace_back(from, std::min(size, from + step));
    }
    std::vector<std::future<DeflatedPiece>> others;
    for (size_t i = 1; i < spans.size(); ++i) {
        // The references stay valid because `spans` no longer changes and outlives `others`, whose
        // futures wait for their threads when destroyed.
        others.push_back(std::async(std::launch::async, [&bytes, &spans, i, level] {
            return deflatePiece(bytes, spans[i].first, spans[i].second, level, i + 1 == spans.size());
        }));
    }
    std::vector<DeflatedPiece> done;
    done.push_back(deflatePiece(bytes, spans[0].first, spans[0].second, level, spans.size() == 1));
    for (std::future<DeflatedPiece>& other : others) {
        done.push_back(other.get());
    }
    ZipStoredForm form;
    form.method = Z_DEFLATED;
    form.size = size;
    qsizetype total = 0;
    for (const DeflatedPiece& piece : done) {
        if (!piece.ok) {
            return std::nullopt;
        }
        total += piece.data.size();
    }
    form.data.reserve(total);
    uLong crc = 0;
    for (const DeflatedPiece& piece : done) {
        form.data.append(piece.data);
        // Combining needs the length of the piece before compression, not of its deflated data.
        crc = crc32_combine(crc, piece.crc, z_off_t(piece.size));
    }
    form.crc = std::uint32_t(crc);
    return form;
}

}  // namespace tressel
