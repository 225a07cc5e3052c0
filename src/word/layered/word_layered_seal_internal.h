#pragma once

// What the steps of the layered Word seal (word/layered/word_layered_baker.h)
// share: the analysis of a package, the checks of what the seal would cost
// and of what its opener reads (word_layered_seal_checks.cpp), and the text
// the redacted copy must show, checked on the copy read back
// (word_layered_read_back.cpp). Included by those files only.

#include "word/layered/word_layered_baker.h"

#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "foundation/work_meter.h"
#include "office/byte_count.h"
#include "office/xml_part.h"
#include "office/zip_deflate_in_pieces.h"
#include "foundation/large_buffer.h"
#include "office/zip_file_writer.h"
#include "sealing/baker.h"
#include "sealing/shared/logger.h"
#include "sealing/shared/stream_baker.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"
#include "sealing/guarded_worker.h"
#include "sealing/key_set.h"
#include "sealing/text_redaction.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_layered_package.h"
#include "word/layered/word_packager.h"
#include "word/layered/word_selection_contents.h"
#include "word/word_graphemes.h"

#include <QCryptographicHash>
#include <QSet>
#include <QElapsedTimer>

#include <zlib.h>

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <stdexcept>
#include <utility>

namespace tressel::layered_seal {

inline const QString kBarUnit = QStringLiteral("x\u200b");

DocxDuziException notRepackaged(const QStringList& details);

enum class MainDocumentSize { Measured, NotNeeded };
DocxDuziAnalysis analyzeDocument(const QByteArray& bytes, const DocxReadLimits& limits, MainDocumentSize size,
                                 WordPassPrelude* prelude = nullptr,
                                 WordTextMapper::Extent extent = WordTextMapper::Extent::Full,
                                 const WordTextMapper::FlatTextReady& ready = {});
DocxDuziAnalysis analyzePackage(WordPackage package, MainDocumentSize size, WordPassPrelude* prelude,
                                WordTextMapper::Extent extent, const WordTextMapper::FlatTextReady& ready);

// Refuses, before the pass, selections whose seal would not fit the memory a
// seal plans on or a redacted copy its opener would not read.
void checkSealCost(const DocxDuziAnalysis& analysis, const QList<WordSelection>& selections);
// Refuses a redacted copy the opener would not read; answers the tags of its main document.
qint64 checkCopyFitsOpener(const std::vector<ZipWriteEntry>& entries);
// Refuses a package whose open would take more steps than the opener's meter allows.
void checkOpenFitsOpener(std::uint64_t reckoned);

// One run stretch of a selection and the bar units that stand for it.
struct BarRecord {
    qsizetype start;
    qsizetype end;
    qsizetype count;
};

// The text the redacted copy must show, as the input's flat text and the
// stretches its bars replace (sorted by start): compared piece by piece,
// never written out whole.
constexpr QCryptographicHash::Algorithm kDigestAlgorithm = QCryptographicHash::Blake2b_256;

struct BarredText {
    QString flat;
    std::vector<BarRecord> records;

    qsizetype size() const {
        qsizetype size = flat.size();
        for (const BarRecord& record : records) {
            size += record.count * kBarUnit.size() - (record.end - record.start);
        }
        return size;
    }

    QString text() const {
        QString text;
        text.reserve(size());
        qsizetype at = 0;
        for (const BarRecord& record : records) {
            text += QStringView(flat).mid(at, record.start - at);
            for (qsizetype i = 0; i < record.count; ++i) {
                text += kBarUnit;
            }
            at = record.end;
        }
        text += QStringView(flat).mid(at);
        return text;
    }

    // What the read-back is compared with once the input's text is gone:
    // the length and a BLAKE2b-256 of the UTF-16 text (a cryptographic hash,
    // three times as fast as SHA-256 here).
    struct Digest {
        qsizetype size = 0;
        QByteArray hash;
    };

    Digest digest() const {
        QCryptographicHash hash(kDigestAlgorithm);
        auto add = [&](QStringView piece) {
            hash.addData(QByteArrayView(reinterpret_cast<const char*>(piece.utf16()), piece.size() * 2));
        };
        qsizetype at = 0;
        for (const BarRecord& record : records) {
            add(QStringView(flat).mid(at, record.start - at));
            for (qsizetype i = 0; i < record.count; ++i) {
                add(kBarUnit);
            }
            at = record.end;
        }
        add(QStringView(flat).mid(at));
        return {size(), hash.result()};
    }

    static Digest digestOf(QStringView text) {
        QCryptographicHash hash(kDigestAlgorithm);
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(text.utf16()), text.size() * 2));
        return {text.size(), hash.result()};
    }

    bool isShownBy(QStringView found) const {
        if (found.size() != size()) {
            return false;
        }
        qsizetype at = 0;
        qsizetype seen = 0;
        auto next = [&](QStringView piece) {
            const bool same = found.mid(seen, piece.size()) == piece;
            seen += piece.size();
            return same;
        };
        for (const BarRecord& record : records) {
            if (!next(QStringView(flat).mid(at, record.start - at))) {
                return false;
            }
            for (qsizetype i = 0; i < record.count; ++i) {
                if (!next(kBarUnit)) {
                    return false;
                }
            }
            at = record.end;
        }
        return next(QStringView(flat).mid(at));
    }
};

BarredText barredTextOf(const WordTextMapping& mapping, const QList<WordSelection>& selections);

// Where the redacted copy is read back from: its bytes in memory, or else
// the file it was written to (read a piece at a time, its pictures streamed
// through the CRC-32 check and not held).
struct CopyToReadBack {
    const QByteArray* bytes = nullptr;
    QString path;

    WordPackage read() const {
        const DocxReadLimits& limits = layeredPackageLimits().copy;
        return bytes ? WordPackage::parse(*bytes, limits, WordPackage::MainDocumentBytes::OnRequest)
                     : WordPackage::parseFile(path, limits, WordPackage::MainDocumentBytes::OnRequest);
    }
};

// Refuses a redacted copy whose text read back is not `expected`.
void checkReadBack(const QByteArray& redactedPackage, const BarredText& expected);
void checkReadBack(const CopyToReadBack& copy, const BarredText::Digest& expected);

}  // namespace tressel::layered_seal
