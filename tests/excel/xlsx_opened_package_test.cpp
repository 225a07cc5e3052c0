// The Excel open reads a layered package's members from the opened package
// itself (its archive, where it lies): the same workbook, the same withheld
// columns and the same refusals as from the folder it would be unpacked
// into, and the archive's own faults said plainly.
#include "excel/xlsx_decrypter.h"
#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_layered_baker.h"
#include "excel/xlsx_refusal_matchers.h"
#include "excel/xlsx_test_support.h"
#include "office/package_zip.h"
#include "sealing/decrypter.h"
#include "sealing/zip_extraction.h"
#include "support/async.h"
#include "support/key_sets.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace tressel {
namespace xlsx_opened_package_tests {
namespace {

using test::cellsOf;
using test::keySetFor;
using test::testKey;
using test::xlsxRefusalOf;

// A file that cannot be opened reads as empty bytes, the same as an empty file, so a test that
// cares whether the file exists must check that separately.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT_TRUE needs a function returning void and leaves only this one, so a caller carries on
// after a failed open. The file closes as the function returns, so the next reader sees all the
// bytes.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A sealed package of products.xlsx (column C and its dependents on two
// sheets) opened into `opened`, and unpacked into `folder` as well.
struct Opened {
    // Removes the directory and everything in it when the struct is destroyed, so both paths below
    // are good only while the struct lives.
    QTemporaryDir dir;
    QString opened;
    QString folder;
};

// Seals and opens afresh on each call, so a test may damage the archive without touching another
// test's package.
std::unique_ptr<Opened> openedPackage() {
    auto package = std::make_unique<Opened>();
    const QByteArray sealed = test::await(XlsxLayeredBaker().duziLayeredXlsx(
        "book.xlsx", test::excelFixture("products.xlsx"), keySetFor({"Products!C"}), {"Products!C"}));
    // Only the outer layer comes off here, with the key for 'f'. The column data inside stays
    // sealed, which is why the tests still pass keys to the decrypter.
    const std::optional<QByteArray> outer = Decrypter().decrypt(sealed, {testKey('f')});
    EXPECT_TRUE(outer.has_value());
    package->opened = package->dir.filePath("opened");
    writeAll(package->opened, outer.value_or(QByteArray()));
    package->folder = package->dir.filePath("package");
    QDir().mkpath(package->folder);
    // Unpacked before any test edits the archive, so the folder keeps the package as it was
    // sealed.
    extractZip(package->folder, package->opened);
    return package;
}

// The opened package's archive rewritten by `edit` over its entries.
void rewrite(const Opened& package, const std::function<void(std::vector<ZipWriteEntry>&)>& edit) {
    // All entries are held in memory before the same path is written over.
    std::vector<ZipWriteEntry> entries;
    for (const ZipEntry& entry : readZipEntries(readAll(package.opened))) {
        entries.push_back({entry.name, entry.bytes});
    }
    edit(entries);
    writeAll(package.opened, writeZipEntries(entries));
}

// The pointer leads into the vector and is lost once the vector grows. A missing name fails the
// test but still yields the first entry, so callers need no null check; the vector must not be
// empty.
ZipWriteEntry* entryNamed(std::vector<ZipWriteEntry>& entries, const QString& name) {
    for (ZipWriteEntry& entry : entries) {
        if (entry.name == name) {
            return &entry;
        }
    }
    ADD_FAILURE() << "no entry " << name.toStdString();
    return &entries.front();
}

TEST(XlsxOpenedPackage, ReadWhereItLiesItOpensAsFromItsFolder) {
    const auto package = openedPackage();
    // The keyed run comes last because both runs write the same output names: the check after the
    // loop needs archive.xlsx as opened with the key, when column C is readable again.
    for (const QStringList& keys : {QStringList(), QStringList{testKey('1')}}) {
        SCOPED_TRACE(keys.size());
        QStringList fromFolder;
        QStringList fromArchive;
        const QString folderOut = package->dir.filePath("folder.xlsx");
        const QString archiveOut = package->dir.filePath("archive.xlsx");
        XlsxDecrypter().unbakeLayeredXlsxNow(keys, folderOut, package->folder, &fromFolder);
        XlsxDecrypter().unbakeLayeredXlsxNow(keys, archiveOut, package->opened, &fromArchive);
        EXPECT_EQ(fromArchive, fromFolder);
        EXPECT_EQ(readAll(archiveOut), readAll(folderOut));
    }
    EXPECT_EQ(cellsOf(readAll(package->dir.filePath("archive.xlsx"))),
              cellsOf(test::excelFixture("products.xlsx")));
}

TEST(XlsxOpenedPackage, ItsFaultsAreRefusedAsTheFoldersAreOrPlainly) {
    const QString fragment = QStringLiteral("encrypted_columns/s0_C.xml.enc");
    struct Case {
        const char* what;
        std::function<void(const Opened&)> edit;
        QStringList details;
    };
    const Case cases[] = {
        {"no manifest",
         [](const Opened& p) {
             rewrite(p, [](std::vector<ZipWriteEntry>& entries) {
                 std::erase_if(entries, [](const ZipWriteEntry& e) { return e.name == "tr_manifest.json"; });
             });
         },
         {"the file is missing its tr_manifest.json"}},
        {"column data twice",
         [&](const Opened& p) {
             // Written under a name of the same length, then named alike
             // where the archive names it (its directory and local header).
             rewrite(p, [&](std::vector<ZipWriteEntry>& entries) {
                 // Copied by value, since the push_back below may move the entries that the
                 // pointer leads into.
                 ZipWriteEntry copy = *entryNamed(entries, fragment);
                 copy.name = "encrypted_columns/s0_C.xml.dup";
                 entries.push_back(copy);
             });
             // Both names have twelve characters, so no offset or length in the archive shifts,
             // and a zip checksum covers a member's data, not its name.
             writeAll(p.opened, readAll(p.opened).replace("s0_C.xml.dup", "s0_C.xml.enc"));
         },
         {"the file carries its encrypted_columns/s0_C.xml.enc twice"}},
        {"column data nothing accounts for",
         [](const Opened& p) {
             rewrite(p, [](std::vector<ZipWriteEntry>& entries) {
                 entries.push_back({"encrypted_columns/x.enc", QByteArray("x")});
             });
         },
         {"the file carries column data \"x.enc\" that tr_manifest.json does not account for"}},
        {"column data changed with its key held",
         [&](const Opened& p) {
             rewrite(p, [&](std::vector<ZipWriteEntry>& entries) {
                 QByteArray& bytes = entryNamed(entries, fragment)->bytes;
                 // Flips one bit of the middle byte, so the length stays the same and the byte is
                 // sure to differ. The archive is then written anew around the changed bytes,
                 // which leaves the fault to be found by the key.
                 bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 4);
             });
         },
         {"encrypted_columns/s0_C.xml.enc (the \"Products!C\" column data on sheet \"Products\") is damaged: the key "
          "you hold for it does not open it, so it was changed or cut short after it was sealed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto package = openedPackage();
        c.edit(*package);
        const QString output = package->dir.filePath("out.xlsx");
        const XlsxDuziException error = xlsxRefusalOf(
            [&] { (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, package->opened); });
        EXPECT_EQ(error.message(), xlsx::cannotOpen);
        EXPECT_EQ(error.details(), c.details);
        // A refused open must leave no output behind.
        EXPECT_FALSE(QFile::exists(output));
    }

    // Bytes that are no archive at all.
    const auto package = openedPackage();
    // Nothing but the letter z, so no zip signature occurs anywhere in it.
    writeAll(package->opened, QByteArray(4096, 'z'));
    const XlsxDuziException error = xlsxRefusalOf([&] {
        (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, package->dir.filePath("out.xlsx"), package->opened);
    });
    // Stops here on an empty list, because first() below needs an element.
    ASSERT_EQ(error.details().size(), 1);
    EXPECT_TRUE(error.details().first().startsWith("the opened package is not an archive Tressel can read: "))
        << error.details().first().toStdString();
    // An unreadable archive gives no value at all, which differs from an empty list, the answer
    // for a readable one holding none of the names.
    EXPECT_EQ(XlsxDecrypter::heldInOpenedPackage(package->opened, {"tr_manifest.json"}), std::nullopt);
}

TEST(XlsxOpenedPackage, WhatItHoldsIsToldFromItsListing) {
    const auto package = openedPackage();
    // A folder counts as held through the members under it, such as
    // encrypted_columns/s0_C.xml.enc, but "encrypted" is merely the start of a folder's name and
    // does not. The part xl/workbook.xml belongs to the workbook inside original.xlsx, not to the
    // package's own listing.
    EXPECT_EQ(XlsxDecrypter::heldInOpenedPackage(package->opened, {"original.xlsx", "tr_manifest.json",
                                                                    "encrypted_columns", "xl/workbook.xml",
                                                                    "encrypted"}),
              QStringList({"original.xlsx", "tr_manifest.json", "encrypted_columns"}));
}

}  // namespace
}  // namespace xlsx_opened_package_tests
}  // namespace tressel
