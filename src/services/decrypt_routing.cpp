#include "services/decrypt_service.h"

// The routing of an opened file: layered packages to their engines (PDF
// pages, Word, PowerPoint and Excel members), field-level values restored
// in place, other files copied into "opened". The opening itself is in
// decrypt_service.cpp.
#include "services/decrypt_service_internal.h"

#include "api/key_ring.h"
#include "excel/xlsx_decrypter.h"
#include "excel/xlsx_duzi_exception.h"
#include "foundation/crash_reporter.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "foundation/utf8_validator.h"
#include "foundation/working_folder.h"
#include "pdf/pdf_attachment_utils.h"
#include "pdf/pdf_package_router.h"
#include "pdf/pdf_redaction_service.h"
#include "pdf/wrapper_pdf.h"
#include "powerpoint/powerpoint_decrypter.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "sealing/sealing_tasks.h"
#include "sealing/shared/layered_decrypter.h"
#include "sealing/shared/logger.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"
#include "sealing/zip_extraction.h"
#include "services/layered_tasks.h"
#include "services/working_folder_gate.h"
#include "word/docx_duzi_exception.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tressel {

namespace {

using decrypt_names::finalExtension;
using decrypt_names::withoutFinalExtension;

shared::TokenSetting settingFor(const QString& type) {
    if (type == QLatin1String("csv")) {
        return shared::TokenSetting::CsvCell;
    }
    if (type == QLatin1String("json")) {
        return shared::TokenSetting::JsonString;
    }
    return shared::TokenSetting::PlainText;
}

// Puts this open's own temporary output at the free name `target`: linked
// there (never replacing a file that appeared meanwhile) and unlinked, or
// copied when the two folders lie on different file systems (a copy that
// fails throws its own words: a full disk is said as such).
bool placeTemporaryOutput(const QString& temp, const QString& target) {
    const QByteArray from = QFile::encodeName(temp);
    const QByteArray to = QFile::encodeName(target);
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return true;
    }
    if (isNoSpaceError(errno)) {
        throw FileWriteFailure(QStringLiteral("Could not place"), target, errno);
    }
    if (errno != EXDEV && errno != EPERM && errno != EMLINK) {
        return false;
    }
    copyFileInto(temp, target);
    return true;
}

QStringList presentMarkers(const QString& folder, const QStringList& names) {
    QStringList found;
    for (const QString& name : names) {
        if (QFileInfo::exists(QDir(folder).filePath(name))) {
            found << name;
        }
    }
    return found;
}

}  // namespace

FieldRestorePass restoreFieldValues(const QString& path, const QStringList& keys, const QString& type,
                                    FieldRestorePass pass, qint64* withheldValues) {
    TresselCryptoEngine engine(TresselCrypto::instance());
    shared::NoopLogger logger;
    shared::LayeredDecrypter decrypter(engine, logger);
    const QString layered = path + QStringLiteral(".layered");
    const shared::TokenSetting setting = settingFor(type);
    if (pass == FieldRestorePass::Streamed) {
        if (decrypter.layeredDecryptStream(path, keys, layered, setting)) {
            // One step: the opened text or its restored form, never neither.
            if (std::rename(QFile::encodeName(layered).constData(), QFile::encodeName(path).constData()) != 0) {
                QFile::remove(layered);
                throw std::runtime_error("Could not replace the opened text with its restored values");
            }
            if (withheldValues) {
                *withheldValues = decrypter.redactedValues();
            }
            return FieldRestorePass::Streamed;
        }
        log().w(QStringLiteral("Streamed restore of field values failed; restoring in memory"));
    }
    const QByteArray bytes = readFile(path);
    if (!Utf8Validator::isValid(bytes)) {
        throw std::runtime_error("The opened text is not valid UTF-8");
    }
    // As bytes: a leading byte-order mark stays.
    const QByteArray restored = decrypter.layeredDecryptUtf8(bytes, keys, setting);
    writeWholeFile(path, restored);
    QFile::remove(layered);
    if (withheldValues) {
        *withheldValues = decrypter.redactedValues();
    }
    return FieldRestorePass::InMemory;
}

QCoro::Task<std::optional<QString>> DecryptService::routeDecryptedContent(Open& open, bool isZip) {
    static const QStringList packages{"pdf", "pptx", "xlsx", "docx"};
    if (!isZip || !packages.contains(open.type)) {
        auto other = routeOtherFile(open);
        co_return co_await std::move(other);
    }
    QString trimmed = open.sealedName;
    if (isSealedFileName(trimmed)) {
        trimmed.chop(5);
    }
    const QString zipPath =
        QDir(open.zip).filePath(withoutFinalExtension(trimmed) + QLatin1Char('.') + open.type + QStringLiteral(".zip"));
    try {
        QFile::remove(zipPath);
        if (!QFile::copy(open.tempOutput, zipPath)) {
            throw std::runtime_error("could not copy the opened package");
        }
        auto extracting = extractZipInBackground(open.split, zipPath);
        co_await std::move(extracting);
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Failed to extract ZIP file"), error);
        reportToCrashReporter(QStringLiteral("extractZip"), error);
        throw std::runtime_error(std::string("Failed to extract ZIP file: ") + error.what());
    }
    if (open.type == QLatin1String("pdf")) {
        auto pdf = routePdfPackage(open);
        co_return co_await std::move(pdf);
    }
    auto office = routeOfficePackage(open);
    co_return co_await std::move(office);
}

QCoro::Task<std::optional<QString>> DecryptService::routePdfPackage(Open& open) {
    QString trimmed = open.sealedName;
    if (isSealedFileName(trimmed)) {
        trimmed.chop(5);
    }
    const QString opened = QDir(*workingFolder_).filePath(QString::fromLatin1(folder::kOpened));
    QDir().mkpath(opened);
    if (PdfPackageRouter::isRedactionBundleFolder(open.split)) {
        try {
            auto unbaking = PdfRedactionService::unbakePdfRedactionFromDirectory(open.keys, open.split);
            const PdfRedactionOpenResult result = co_await std::move(unbaking);
            const QString target = availableFilePath(opened, withoutFinalExtension(trimmed) + open.suffix + ".pdf");
            writeWholeFile(target, result.bytes);
            setFileReadOnly(target);
            co_return target;
        } catch (const std::exception& error) {
            log().w(QStringLiteral("Failed to parse manifest, falling back to standard decryption: ") +
                    QString::fromUtf8(error.what()));
            QFile::remove(QDir(open.split).filePath(QStringLiteral("manifest.json")));
        }
    }
    QString merged = trimmed;
    merged.remove(QStringLiteral(".pdf"));
    const QString output = QDir(open.zip).filePath(merged + open.suffix + QStringLiteral(".pdf"));
    auto reassembling = PdfPackageRouter::reassemble(open.split, open.keys, output,
                                                     PdfReassemblyTools::fromTool(options_.tool));
    const PdfReassemblyResult result = co_await std::move(reassembling);
    if (!result.outputPath) {
        co_return std::nullopt;
    }
    setWithheld({QStringLiteral("page"), QStringLiteral("pages"), result.withheldPages, {}, 0});
    const QString target = availableFilePath(opened, QFileInfo(*result.outputPath).fileName());
    if (!placeTemporaryOutput(*result.outputPath, target)) {
        throw std::runtime_error("Error moving file: could not move the reassembled PDF into opened");
    }
    setFileReadOnly(target);
    co_return target;
}

QCoro::Task<std::optional<QString>> DecryptService::routeOfficePackage(Open& open) {
    const QString opened = QDir(*workingFolder_).filePath(QString::fromLatin1(folder::kOpened));
    QDir().mkpath(opened);
    const bool hasContentTypes = QFileInfo::exists(QDir(open.split).filePath("[Content_Types].xml"));
    const QString shortName = withoutFinalExtension(open.stem);

    if (open.type == QLatin1String("pptx")) {
        const QStringList markers = presentMarkers(open.split, {"original.pptx", "encrypted_slides"});
        const bool root = QFileInfo::exists(QDir(open.split).filePath("ppt/presentation.xml"));
        if (markers.size() >= 2 && root) {
            throw PptxDuziException(
                QStringLiteral("pptx_malformed_package"),
                QStringLiteral("This encrypted presentation could not be opened: it carries the layered-package "
                               "markers ") +
                    markers.join(", ") +
                    QStringLiteral(" AND the root part of an ordinary presentation (ppt/presentation.xml), so it is "
                                   "broken or has been tampered with"),
                markers + QStringList{QStringLiteral("ppt/presentation.xml")});
        }
        if (!root && !markers.isEmpty()) {
            QString trimmed = open.sealedName;
            if (isSealedFileName(trimmed)) {
                trimmed.chop(5);
            }
            trimmed.remove(QStringLiteral(".pptx"));
            const QString restored = QDir(open.zip).filePath(trimmed + QStringLiteral(".pptx"));
            const PowerPointDecrypter decrypter;
            auto unbaking = decrypter.unbakeLayeredPptx(open.memberKeys, restored, open.split, [this](QList<int> slides) {
                setWithheld({QStringLiteral("slide"), QStringLiteral("slides"), std::move(slides), {}, 0});
            });
            const QString written = co_await std::move(unbaking);
            const QString target = availableFilePath(opened, QFileInfo(written).fileName());
            if (!placeTemporaryOutput(written, target)) {
                throw std::runtime_error("Error moving file: could not move the restored deck into opened");
            }
            setFileReadOnly(target);
            co_return target;
        }
        if (hasContentTypes && QFileInfo(QDir(open.split).filePath("ppt")).isDir()) {
            // The opened package is the deck itself.
            const QString target = availableFilePath(opened, shortName + open.suffix + ".pptx");
            try {
                copyFileInto(open.tempOutput, target);
            } catch (const std::exception& error) {
                log().e(QStringLiteral("Error repacking PowerPoint: could not write the deck"), error);
                setFailure(QStringLiteral("Error repacking PowerPoint: could not write the deck"), std::nullopt, 200);
                co_return std::nullopt;
            }
            setFileReadOnly(target);
            co_return target;
        }
        QStringList decks;
        for (const QString& entry : QDir(open.split).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            if (entry.endsWith(QLatin1String(".pptx"), Qt::CaseInsensitive)) {
                decks << entry;
            }
        }
        if (decks.size() != 1) {
            log().w(QStringLiteral("Expected single .pptx file or PowerPoint structure, found %1 .pptx files").arg(decks.size()));
            co_return std::nullopt;
        }
        const QString deck = QDir(open.split).filePath(decks.first());
        const QString target = availableFilePath(
            opened, withoutFinalExtension(decks.first()) + open.suffix + QLatin1Char('.') + finalExtension(decks.first()));
        try {
            copyFileInto(deck, target);
        } catch (const std::exception&) {
            throw std::runtime_error("Could not copy the deck into opened");
        }
        QFile::remove(deck);
        setFileReadOnly(target);
        co_return target;
    }

    const bool word = open.type == QLatin1String("docx");
    const QStringList markers =
        presentMarkers(open.split, word ? QStringList{"original.docx", "tr_manifest.json", "encrypted_sections"}
                                        : QStringList{"original.xlsx", "tr_manifest.json", "encrypted_columns"});
    const QString rootPart = word ? QStringLiteral("word/document.xml") : QStringLiteral("xl/workbook.xml");
    const bool root = QFileInfo::exists(QDir(open.split).filePath(rootPart));
    const QString message = word ? QStringLiteral("This encrypted document could not be opened")
                                 : QStringLiteral("This encrypted workbook could not be opened");
    const QString code = word ? docx::unsupportedFeature : QStringLiteral("xlsx_unsupported_feature");
    const auto refuse = [&](const QString& detail) {
        if (word) {
            throw DocxDuziException(code, message, {detail});
        }
        throw XlsxDuziException(code, message, {detail});
    };
    bool layered = false;
    if (markers.size() >= 2 && root) {
        refuse(QStringLiteral("it carries the layered-package markers ") + markers.join(", ") +
                     (word ? QStringLiteral(" AND the root part of an ordinary document (word/document.xml), so it "
                                            "is broken or has been tampered with")
                           : QStringLiteral(" AND the root part of an ordinary workbook (xl/workbook.xml), so it is "
                                            "broken or has been tampered with")));
    } else if (root) {
        layered = false;
    } else if (!markers.isEmpty()) {
        layered = true;
    } else if (!hasContentTypes) {
        refuse(word ? QStringLiteral("it holds neither a Word document nor a layered Tressel package, so it may "
                                           "be damaged, or it was not a Word document when it was baked")
                          : QStringLiteral("it holds neither an Excel workbook nor a layered Tressel package, so it "
                                           "may be damaged, or it was not a workbook when it was baked"));
    }
    const QString target = availableFilePath(opened, shortName + open.suffix + (word ? ".docx" : ".xlsx"));
    if (layered && word) {
        const WordDecrypter decrypter;
        auto unbaking = decrypter.unbakeLayeredDocx(
            open.memberKeys,
            [this](DocxRestoreCount count) {
                setWithheld({QStringLiteral("section"), QStringLiteral("sections"), count.withheld, {}, 0});
                docxRestoreCount_ = std::move(count);
            },
            target, open.split);
        co_await std::move(unbaking);
        setFileReadOnly(target);
        co_return target;
    }
    if (layered) {
        const XlsxDecrypter decrypter;
        auto unbaking = decrypter.unbakeLayeredXlsx(open.memberKeys, target, open.split, [this](QStringList columns) {
            setWithheld({QStringLiteral("column"), QStringLiteral("columns"), {}, std::move(columns), 0});
        });
        co_await std::move(unbaking);
        setFileReadOnly(target);
        co_return target;
    }
    try {
        copyFileInto(open.tempOutput, target);
    } catch (const std::exception&) {
        throw std::runtime_error("Could not copy the opened document into opened");
    }
    setFileReadOnly(target);
    co_return target;
}

QCoro::Task<std::optional<QString>> DecryptService::routeOtherFile(Open& open) {
    static const QStringList fieldTypes{"csv", "json", "txt"};
    if (fieldTypes.contains(open.type)) {
        auto restoring = runInBackground([path = open.tempOutput, keys = open.keys, type = open.type] {
            qint64 withheld = 0;
            restoreFieldValues(path, keys, type, FieldRestorePass::Streamed, &withheld);
            return withheld;
        });
        const qint64 withheld = co_await std::move(restoring);
        setWithheld({QStringLiteral("field value"), QStringLiteral("field values"), {}, {}, withheld});
    }
    try {
        const QString opened = QDir(*workingFolder_).filePath(QString::fromLatin1(folder::kOpened));
        auto copying = runInBackground([opened, temp = open.tempOutput,
                                        name = withoutFinalExtension(open.stem) + open.suffix + QLatin1Char('.') +
                                               open.type] {
            if (!QDir().mkpath(opened)) {
                throw std::runtime_error("could not create the opened folder");
            }
            const QString target = availableFilePath(opened, name);
            if (!placeTemporaryOutput(temp, target)) {
                throw std::runtime_error("could not copy the opened file");
            }
            setFileReadOnly(target);
            return target;
        });
        co_return co_await std::move(copying);
    } catch (const FileWriteFailure& error) {
        // A full disk or a refused write: what it is, never reported as a fault.
        log().e(QStringLiteral("Error saving decrypted file"), error);
        throw;
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error saving decrypted file"), error);
        reportToCrashReporter(QStringLiteral("saveDecryptedFile"), error);
        throw std::runtime_error(std::string("Error saving decrypted file: ") + error.what());
    }
}

}  // namespace tressel
