/*
 * Writes the list of sealed slide files and holds a package against it when opened. The check
 * comes in two stages: checkPptxPackageInventory reads the list and compares names, kinds and
 * sizes without opening a slide file, then readPptxSealedSlideFile takes one returned record,
 * reads that file and compares its digest. A fault inside the list stops at once, while faults
 * found in the folder are mostly gathered so that one refusal can name them together.
 */
#include "powerpoint/pptx_package_manifest.h"

#include "foundation/bounded_json.h"
#include "foundation/file_helpers.h"
#include "foundation/refusal_lines.h"
#include "foundation/work_meter.h"
#include "powerpoint/pptx_archive.h"
#include "powerpoint/pptx_slide_bundle.h"
#include "powerpoint/pptx_work.h"
#include "sealing/tressel_crypto.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <limits>
#include <string>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;

const QString kSlidesFolder = QStringLiteral("encrypted_slides");
// One line of about 110 bytes a slide, for at most as many slides as a deck
// holds entries.
constexpr qint64 kManifestBytes = qint64(4) * 1024 * 1024;

// Builds the name shown in messages; paths for disk access are joined through QDir instead.
QString inSlidesFolder(const QString& name) { return kSlidesFolder + QLatin1Char('/') + name; }

PptxDuziException damaged(const QString& problem) { return damagedPptxPackage({problem}); }

// A named pipe, a socket or a device where a sealed slide belongs.
PptxDuziException notRegular(const QString& part) {
    // Carries the same code as damage but its own message, and is thrown on the spot rather than
    // added to a problem list.
    return malformedPptx(QStringLiteral("The package holds %1, which is not a regular file").arg(part), {part});
}

// Missing also covers a path whose state could not be read, since any lstat failure ends there.
enum class Kind { Missing, File, Folder, Link, Other };

Kind kindOf(const QString& path) {
    struct stat info {};
    // lstat describes a link itself, where stat would follow it and report the target as a plain
    // file or folder.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return Kind::Missing;
    }
    if (S_ISLNK(info.st_mode)) {
        return Kind::Link;
    }
    if (S_ISDIR(info.st_mode)) {
        return Kind::Folder;
    }
    return S_ISREG(info.st_mode) ? Kind::File : Kind::Other;
}

QString notAFileProblem(const QString& name, Kind kind) {
    // Meant for kinds other than File; the default branch words the pipes, sockets and devices.
    switch (kind) {
    case Kind::Link:
        return QStringLiteral("the file carries a link \"%1\" where slide data belongs").arg(name);
    case Kind::Folder:
        return QStringLiteral("the file carries a folder \"%1\" where slide data belongs").arg(name);
    default:
        return QStringLiteral("the file carries \"%1\", which is not a regular file, where slide data belongs").arg(name);
    }
}

bool isSlideFileName(const QString& name) {
    // Both name shapes count as slide data, so a stray legacy fragment is reported just like a
    // stray bundle.
    return pptxSlideBundleNumber(name) || pptxLegacySlideFragmentNumber(name);
}

QList<PptxSealedSlideFile> parseManifest(const QByteArray& bytes) {
    // Invalid JSON comes back as a discarded value, which has to be tested before anything is
    // looked up in it.
    const Json manifest = parseBoundedJson(bytes, JsonLimits{.maxBytes = std::size_t(kManifestBytes)});
    if (manifest.is_discarded()) {
        throw damaged(QStringLiteral("tr_manifest.json is not valid JSON"));
    }
    if (!manifest.is_object()) {
        throw damaged(QStringLiteral("tr_manifest.json is not a JSON object"));
    }
    const auto version = manifest.find("formatVersion");
    if (version == manifest.end() || version->is_null()) {
        throw damaged(QStringLiteral("tr_manifest.json has no formatVersion"));
    }
    // Compared as a double, so 1 and 1.0 both pass, while 2 and the string "1" are refused. For
    // the message a string is taken by value, because dump() would add a second pair of quotes.
    if (!version->is_number() || version->get<double>() != 1.0) {
        throw damaged(QStringLiteral("tr_manifest.json was written in package format \"%1\", which this version of "
                                     "Tressel cannot open — update Tressel and try again")
                          .arg(QString::fromStdString(version->is_string() ? version->get<std::string>()
                                                                           : version->dump())));
    }
    const auto slides = manifest.find("slides");
    if (slides == manifest.end() || !slides->is_array()) {
        throw damaged(QStringLiteral("tr_manifest.json has no slide list"));
    }
    // Checked before the loop, so an overlong list costs no work per entry.
    if (slides->size() > std::size_t(kPptxReadLimits.maxEntries)) {
        throw damaged(QStringLiteral("tr_manifest.json lists %1, more than the %2 a deck may carry")
                          .arg(readableCount(qint64(slides->size()), QStringLiteral("sealed slides")),
                               readableCount(kPptxReadLimits.maxEntries)));
    }
    QList<PptxSealedSlideFile> files;
    QSet<std::int64_t> seen;
    for (const Json& entry : *slides) {
        chargeWork(pptxWork::partStep);
        // Gives null for an absent field and for an entry that is no object, which lets one
        // condition below cover both. The pointers refer into the parsed manifest and hold as long
        // as it does.
        const auto field = [&](const char* name) -> const Json* {
            if (!entry.is_object()) {
                return nullptr;
            }
            const auto found = entry.find(name);
            return found == entry.end() ? nullptr : &*found;
        };
        const Json* slide = field("slide");
        const Json* file = field("file");
        const Json* size = field("bytes");
        const Json* digest = field("sha256");
        // The parser marks a whole number without a sign as unsigned, so -1, 3.0 and "3" all fail
        // here and the 64-bit reads below cannot wrap.
        if (!slide || !file || !size || !digest || !slide->is_number_unsigned() || !file->is_string() ||
            !size->is_number_unsigned() || !digest->is_string()) {
            throw damaged(QStringLiteral("tr_manifest.json lists a sealed slide without its number, file, size and "
                                         "SHA-256"));
        }
        PptxSealedSlideFile item;
        const std::uint64_t number = slide->get<std::uint64_t>();
        const std::uint64_t length = size->get<std::uint64_t>();
        item.file = QString::fromStdString(file->get<std::string>());
        // The file name must be exactly the one derived from the number: slide 3 has to be
        // "slide3.parts.enc". A name with a path in it therefore never gets as far as being joined
        // to the folder. The range test comes first, so the cast sees 1 to 2147483647.
        if (number == 0 || number > std::uint64_t(std::numeric_limits<std::int32_t>::max()) ||
            item.file != pptxSlideBundleFileName(std::int64_t(number))) {
            throw damaged(QStringLiteral("tr_manifest.json files slide %1 as \"%2\", which is not a shape Tressel "
                                         "writes")
                              .arg(number)
                              .arg(item.file.left(200)));
        }
        item.slide = std::int64_t(number);
        // As names follow from numbers, refusing a repeated slide also keeps the file names
        // unique.
        if (seen.contains(item.slide)) {
            throw damaged(QStringLiteral("tr_manifest.json lists slide %1 more than once").arg(item.slide));
        }
        seen.insert(item.slide);
        // Compared while still unsigned: 18446744073709551615 would turn into -1 as a qint64 and
        // slip under the cap. For the same reason the message shows at most 2^62.
        if (length > std::uint64_t(pptxPackageFileCap())) {
            throw damaged(QStringLiteral("tr_manifest.json records %1 as %2, more than the %3 Tressel reads of it")
                              .arg(inSlidesFolder(item.file), readableSize(qint64(std::min<std::uint64_t>(
                                                                  length, std::uint64_t(1) << 62))),
                                   readableSize(pptxPackageFileCap())));
        }
        item.bytes = qint64(length);
        const QByteArray hex = QByteArray::fromStdString(digest->get<std::string>());
        item.sha256 = QByteArray::fromHex(hex);
        // fromHex skips characters that are not hex digits, so the decoded bytes alone prove
        // nothing. Encoding them again must give the same text, which also refuses capitals: "AB"
        // comes back as "ab". Sixty-four digits make the 32 bytes of the digest.
        if (hex.size() != 64 || item.sha256.toHex() != hex) {
            throw damaged(QStringLiteral("tr_manifest.json records no SHA-256 for %1").arg(inSlidesFolder(item.file)));
        }
        files.append(item);
    }
    return files;
}

}  // namespace

PptxDuziException damagedPptxPackage(const QStringList& problems) {
    return malformedPptx(QStringLiteral("This encrypted presentation could not be opened"), problems);
}

QByteArray pptxSha256(const QByteArray& bytes) {
    // Hashes the whole array in a single update; the result is raw, so compare it with raw digests
    // and not with hex text.
    TresselCrypto& crypto = TresselCrypto::instance();
    DigestHandle digest = crypto.sha256Init();
    crypto.sha256Update(digest, bytes);
    return crypto.sha256Final(digest);
}

QByteArray writePptxPackageManifest(const QList<PptxSealedSlideFile>& files) {
    // The ordered JSON type keeps fields as inserted, so equal lists give equal bytes. Fields and
    // lower-case hex must stay in step with parseManifest, for example
    // {"slide":3,"file":"slide3.parts.enc","bytes":10,"sha256":"..."}. Nothing is validated here.
    Json slides = Json::array();
    for (const PptxSealedSlideFile& file : files) {
        Json entry = Json::object();
        entry["slide"] = std::uint64_t(file.slide);
        entry["file"] = file.file.toStdString();
        entry["bytes"] = std::uint64_t(file.bytes);
        entry["sha256"] = file.sha256.toHex().toStdString();
        slides.push_back(std::move(entry));
    }
    Json manifest = Json::object();
    manifest["formatVersion"] = 1;
    manifest["slides"] = std::move(slides);
    return QByteArray::fromStdString(manifest.dump());
}

std::optional<QList<PptxSealedSlideFile>> checkPptxPackageInventory(const QString& packageDirectory) {
    const QDir folder(packageDirectory);
    const QString manifestPath = folder.filePath(kPptxPackageManifest);
    const Kind manifestKind = kindOf(manifestPath);
    // Only absence gives nullopt; an empty slide list gives an empty result, which callers must
    // tell apart.
    if (manifestKind == Kind::Missing) {
        return std::nullopt;
    }
    if (manifestKind != Kind::File) {
        throw damaged(QStringLiteral("the file carries tr_manifest.json, which is not a regular file"));
    }
    std::optional<QByteArray> bytes;
    try {
        bytes = readRegularFile(manifestPath, kManifestBytes);
    } catch (const ReadLimitError&) {
        throw damaged(QStringLiteral("tr_manifest.json is larger than the %1 Tressel reads of it")
                          .arg(readableSize(kManifestBytes)));
    }
    // Absence was answered above, so getting no bytes now counts as damage and not as a package
    // without a list.
    if (!bytes) {
        throw damaged(QStringLiteral("the file is missing its tr_manifest.json"));
    }
    chargeWork(WorkMeter::Steps(bytes->size()) * pptxWork::xmlByte);
    const QList<PptxSealedSlideFile> files = parseManifest(*bytes);

    QStringList problems;
    const QString slidesPath = folder.filePath(kSlidesFolder);
    const Kind slidesKind = kindOf(slidesPath);
    QHash<QString, Kind> present;
    // The folder is listed only when it is a real one, so a link in its place is never followed.
    if (slidesKind == Kind::Folder) {
        for (const PackageFolderEntry& entry : listPackageFolder(slidesPath)) {
            chargeWork(pptxWork::partStep);
            const Kind kind = entry.kind == PackageFolderEntry::Kind::File     ? Kind::File
                              : entry.kind == PackageFolderEntry::Kind::Folder ? Kind::Folder
                              : entry.kind == PackageFolderEntry::Kind::Link   ? Kind::Link
                                                                               : Kind::Other;
            present.insert(entry.name, kind);
        }
    } else if (slidesKind != Kind::Missing) {
        // With something else in the folder's place nothing is listed, and the loop below then
        // leaves out the missing-file lines: forty listed slides give one problem, not forty-one.
        // An absent folder does get a line for each listed file.
        problems.append(notAFileProblem(kSlidesFolder, slidesKind));
    }
    QSet<QString> listed;
    for (const PptxSealedSlideFile& file : files) {
        listed.insert(file.file);
        const auto found = present.constFind(file.file);
        if (found == present.constEnd()) {
            if (slidesKind == Kind::Folder || slidesKind == Kind::Missing) {
                problems.append(QStringLiteral("the file is missing its ") + inSlidesFolder(file.file));
            }
            continue;
        }
        // Ends the check at once, dropping the problems gathered so far.
        if (*found == Kind::Other) {
            throw notRegular(inSlidesFolder(file.file));
        }
        if (*found != Kind::File) {
            problems.append(notAFileProblem(inSlidesFolder(file.file), *found));
            continue;
        }
        // The size comes from the file's metadata; equal size says nothing about content, which
        // readPptxSealedSlideFile checks later.
        const qint64 size = QFileInfo(QDir(slidesPath).filePath(file.file)).size();
        if (size != file.bytes) {
            problems.append(QStringLiteral("%1 holds %2 bytes, but %3 were written")
                                .arg(inSlidesFolder(file.file))
                                .arg(size)
                                .arg(file.bytes));
        }
    }
    QStringList extra(present.keyBegin(), present.keyEnd());
    // Hash order can differ from run to run; sorting keeps the problem lines in a stable order.
    std::sort(extra.begin(), extra.end());
    for (const QString& name : extra) {
        // Listed files were judged above, and names that do not look like slide data are left
        // alone.
        if (listed.contains(name) || !isSlideFileName(name)) {
            continue;
        }
        const Kind kind = present.value(name);
        if (kind == Kind::File) {
            problems.append(QStringLiteral("the file carries slide data \"%1\" that tr_manifest.json does not account "
                                           "for")
                                .arg(inSlidesFolder(name)));
        } else if (kind == Kind::Other) {
            // Never read: a named pipe would wait for a writer.
            throw notRegular(inSlidesFolder(name));
        } else {
            problems.append(notAFileProblem(inSlidesFolder(name), kind));
        }
    }
    // Listed files come first in manifest order, then the extras by name.
    if (!problems.isEmpty()) {
        throw damagedPptxPackage(problems);
    }
    return files;
}

QByteArray readPptxSealedSlideFile(const QString& slidesFolder, const PptxSealedSlideFile& file) {
    const QString shown = inSlidesFolder(file.file);
    std::optional<QByteArray> bytes;
    try {
        // The recorded size is the read limit, so a file that grew after the inventory check is
        // not read to its end.
        bytes = readRegularFile(QDir(slidesFolder).filePath(file.file), file.bytes);
    } catch (const ReadLimitError&) {
        throw damaged(QStringLiteral("%1 holds more than the %2 bytes that were written").arg(shown).arg(file.bytes));
    }
    if (!bytes) {
        throw damaged(QStringLiteral("the file is missing its ") + shown);
    }
    // Growth is refused by the limit above, which leaves this test to catch a file cut short.
    if (bytes->size() != file.bytes) {
        throw damaged(
            QStringLiteral("%1 holds %2 bytes, but %3 were written").arg(shown).arg(bytes->size()).arg(file.bytes));
    }
    // Charged before hashing, and only once the size is right.
    chargeWork(WorkMeter::Steps(bytes->size()) * pptxWork::entryByte);
    // Catches a change that kept the length. The digest covers the sealed bytes as they lie on
    // disk, so no key is needed for it.
    if (pptxSha256(*bytes) != file.sha256) {
        throw damaged(QStringLiteral("%1 does not hold the bytes that were written (its SHA-256 differs)").arg(shown));
    }
    return std::move(*bytes);
}

}  // namespace tressel
