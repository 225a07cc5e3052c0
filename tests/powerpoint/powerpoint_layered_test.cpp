// The layered duzi and the unbake end to end: a deck sealed slide by slide,
// the outer seal opened with the great-grandchild key, the package unzipped
// and opened with every subset of the slide keys.
#include "foundation/file_helpers.h"
#include "foundation/work_meter.h"
#include "powerpoint/powerpoint_decrypter.h"
#include "powerpoint/powerpoint_layered_baker.h"
#include "powerpoint/pptx_blank_slide.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "powerpoint/pptx_work.h"
#include "sealing/decrypter.h"
#include "sealing/zip_extraction.h"
#include "support/async.h"
#include "support/key_sets.h"
#include "support/libreoffice.h"
#include "support/named_pipes.h"
#include "support/pptx_builder.h"
#include "support/qt_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace tressel;
using tressel::test::keySetFor;
using tressel::test::pptxRelationship;
using tressel::test::pptxRelsXml;
using tressel::test::PptxBuilder;
using tressel::test::str;
using tressel::test::testKey;

namespace powerpoint_layered_tests {
namespace {

const char* const kP14 = "http://schemas.microsoft.com/office/powerpoint/2010/main";

// Four slides: 1 and 2 share a picture, 2 has its own picture and notes, 2
// and 3 share another picture; sections, a thumbnail and titled properties.
PptxBuilder fixtureDeck() {
    PptxBuilder b = PptxBuilder::withSlides({"One", "Two", "Three", "Four"});
    // The notes master is linked from the presentation and also from the notes of slide 2, so it
    // is a deck-wide part that can be reached from a sealed slide as well.
    b.relationship("ppt/_rels/presentation.xml.rels",
                   pptxRelationship("rId3", "notesMaster", "notesMasters/notesMaster1.xml"));
    b.set("ppt/notesMasters/notesMaster1.xml", "<p:notesMaster xmlns:p='urn:p'/>");
    b.set("ppt/notesMasters/_rels/notesMaster1.xml.rels",
          pptxRelsXml(pptxRelationship("rId1", "theme", "../theme/theme1.xml")));
    b.set("ppt/media/shared.png", "shared picture");
    b.set("ppt/media/image2.png", "slide two picture");
    b.set("ppt/media/both.png", "picture of two and three");
    // Who uses which picture decides what a seal may take out. With slides 2 and 3 sealed,
    // shared.png must stay because slide 1 shows it, image2.png goes with slide 2, and both.png
    // goes because neither of its users is left open.
    b.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId2", "image", "../media/shared.png"));
    b.relationship("ppt/slides/_rels/slide2.xml.rels", pptxRelationship("rId2", "image", "../media/shared.png"));
    b.relationship("ppt/slides/_rels/slide2.xml.rels", pptxRelationship("rId3", "image", "../media/image2.png"));
    b.relationship("ppt/slides/_rels/slide2.xml.rels",
                   pptxRelationship("rId4", "notesSlide", "../notesSlides/notesSlide2.xml"));
    b.relationship("ppt/slides/_rels/slide2.xml.rels", pptxRelationship("rId5", "image", "../media/both.png"));
    b.relationship("ppt/slides/_rels/slide3.xml.rels", pptxRelationship("rId2", "image", "../media/both.png"));
    b.set("ppt/notesSlides/notesSlide2.xml", "<p:notes xmlns:p='urn:p'>Speaker secret</p:notes>");
    // The notes link back to their slide, which makes a loop: slide 2 leads to its notes and the
    // notes lead to slide 2. A walk over the relationships has to remember the parts it has
    // visited.
    b.set("ppt/notesSlides/_rels/notesSlide2.xml.rels",
          pptxRelsXml(pptxRelationship("rId1", "notesMaster", "../notesMasters/notesMaster1.xml") +
                      pptxRelationship("rId2", "slide", "../slides/slide2.xml")));
    // Gives the notes a content type entry of their own, so a seal has one to take out of
    // [Content_Types].xml and an open has one to put back.
    b.contentTypeOverride("/ppt/notesSlides/notesSlide2.xml",
                          "application/vnd.openxmlformats-officedocument.presentationml.notesSlide+xml");
    b.set("docProps/thumbnail.jpeg", "thumbnail of slide one");
    b.set("docProps/app.xml", "<Properties xmlns='urn:app'><Slides>4</Slides><TitlesOfParts><v>Two</v>"
                              "</TitlesOfParts></Properties>");
    b.set("docProps/core.xml", "<cp:coreProperties xmlns:cp='urn:cp' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
                               "<dc:title>Board deck</dc:title></cp:coreProperties>");
    b.relationship("_rels/.rels",
                   pptxRelationship("rId2", "http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
                                            "thumbnail",
                                    "docProps/thumbnail.jpeg"));
    // Ids 257 and 258 are slides 2 and 3, and 256 and 259 are slides 1 and 4. Sealing 2 and 3
    // therefore covers the section Secret completely and leaves Rest untouched.
    b.appendToRoot("ppt/presentation.xml",
                   QStringLiteral("<p:extLst><p:ext uri=\"{521415D9-36F7-43E2-AB2F-B90AF26B5E84}\">"
                                  "<p14:sectionLst xmlns:p14=\"%1\">"
                                  "<p14:section name=\"Secret\" id=\"{A}\"><p14:sldIdLst><p14:sldId id=\"257\"/>"
                                  "<p14:sldId id=\"258\"/></p14:sldIdLst></p14:section>"
                                  "<p14:section name=\"Rest\" id=\"{B}\"><p14:sldIdLst><p14:sldId id=\"256\"/>"
                                  "<p14:sldId id=\"259\"/></p14:sldIdLst></p14:section>"
                                  "</p14:sectionLst></p:ext></p:extLst>")
                       .arg(kP14));
    return b;
}

struct Sealed {
    QByteArray bytes;
    QString packageFolder;
};

// Opens the outer seal and unzips the package into `folder`.
QString unzipPackage(const QByteArray& sealed, const QString& folder) {
    // testKey('f') is the outer key in the key sets used here. The checks are EXPECT and not
    // ASSERT because gtest's ASSERT macros work only in functions that return void; if the
    // decryption fails, an empty archive is written and the failure is already on record.
    const std::optional<QByteArray> zip = Decrypter().decrypt(sealed, {testKey('f')});
    EXPECT_TRUE(zip);
    const QString zipPath = folder + "/package.zip";
    QFile file(zipPath);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(zip.value_or(QByteArray()));
    // The file must be closed before extractZip reads it by path, or bytes still in QFile's buffer
    // would be missing from the archive.
    file.close();
    const QString out = folder + "/package";
    QDir().mkpath(out);
    extractZip(out, zipPath);
    return out;
}

std::string refusalOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const PptxDuziException& e) {
        return str(e.code() + ": " + e.toString());
    }
    return "<none>";
}

// Reads a part, or gives the marker "<absent>" for a part the deck does not have, so presence and
// content can be checked with one comparison. Two decks that both lack a part compare as equal
// here.
QByteArray partOf(const PptxArchive& deck, const QString& name) {
    const PptxEntry* entry = deck.find(name);
    return entry ? deck.read(*entry) : QByteArray("<absent>");
}

}  // namespace

TEST(PowerPointLayered, SealsChosenSlidesAndRestoresThemPerKey) {
    QTemporaryDir work;
    const QByteArray original = fixtureDeck().build();
    const PptxArchive before = PptxArchive::open(original);
    // Child keys are numbered in the order of the fields, not by slide: testKey('1') opens slide 3
    // and testKey('2') opens slide 2. The cases below depend on this.
    const KeySet keys = keySetFor({"Slide 3", "Slide 2: Two"});
    const QByteArray sealed = PowerPointLayeredBaker().duziLayeredPptxNow(original, keys, {"Slide 3", "Slide 2: Two"},
                                                                          work.path());
    // The working folder keeps the source, one bundle for each sealed slide, the redacted deck and
    // the package zip after the seal returns. Later tests measure and compare these files.
    for (const char* file : {"source.pptx", "encrypted_slides/slide2.parts.enc", "encrypted_slides/slide3.parts.enc",
                             "original.pptx", "temp_pptx.pptx_package.zip"}) {
        EXPECT_TRUE(QFile::exists(work.filePath(file))) << file;
    }
    const QString package = unzipPackage(sealed, work.path());
    // Inside the package, original.pptx is the redacted deck, not the one that was given to the
    // seal.
    const PptxArchive redacted = PptxArchive::open(tressel::readFile(package + "/original.pptx"));
    EXPECT_EQ(partOf(redacted, "ppt/slides/slide2.xml"), pptxBlankSlide());
    EXPECT_EQ(partOf(redacted, "ppt/slides/slide3.xml"), pptxBlankSlide());
    EXPECT_EQ(partOf(redacted, "ppt/slides/slide1.xml"), partOf(before, "ppt/slides/slide1.xml"));
    for (const char* gone : {"ppt/media/image2.png", "ppt/media/both.png", "ppt/notesSlides/notesSlide2.xml",
                             "docProps/thumbnail.jpeg"}) {
        EXPECT_EQ(partOf(redacted, gone), "<absent>") << gone;
    }
    EXPECT_EQ(partOf(redacted, "ppt/media/shared.png"), "shared picture");
    // The thumbnail's relationship has to go with the part; left behind, it would point at
    // nothing.
    EXPECT_FALSE(partOf(redacted, "_rels/.rels").contains("thumbnail"));
    EXPECT_FALSE(partOf(redacted, "docProps/app.xml").contains("Two"));
    EXPECT_FALSE(partOf(redacted, "docProps/core.xml").contains("Board deck"));
    EXPECT_FALSE(partOf(redacted, "[Content_Types].xml").contains("notesSlide2"));
    // Both slides of section {A} are sealed, so its name is hidden; section {B} holds only open
    // slides and keeps "Rest".
    EXPECT_TRUE(partOf(redacted, "ppt/presentation.xml").contains("name=\"[REDACTED]\" id=\"{A}\""));
    EXPECT_TRUE(partOf(redacted, "ppt/presentation.xml").contains("name=\"Rest\""));

    struct Case {
        QStringList keys;
        bool two;
        bool three;
        QList<int> withheld;  // the slides the open tells as left out
    };
    // The four cases are no key, slide 2's key, slide 3's key, and both. The last one also holds
    // testKey('9'), which fits no slide, and the open still succeeds with nothing withheld.
    const Case cases[] = {{{}, false, false, {2, 3}},
                          {{testKey('2')}, true, false, {3}},
                          {{testKey('1')}, false, true, {2}},
                          {{testKey('9'), testKey('1'), testKey('2')}, true, true, {}}};
    for (const Case& c : cases) {
        // Named by the number of keys, so the two cases with one key share restored-1.pptx. The
        // second of them therefore also shows that an open replaces an output that is already
        // there.
        const QString out = work.filePath(QStringLiteral("restored-%1.pptx").arg(c.keys.size()));
        // Starts with a value no slide has, so an open that left the list alone would fail even in
        // the case that expects it to be empty.
        QList<int> withheld = {-1};
        EXPECT_EQ(PowerPointDecrypter().unbakeLayeredPptxNow(c.keys, out, package, &withheld), out);
        EXPECT_EQ(withheld, c.withheld);
        EXPECT_FALSE(QFile::exists(out + ".partial"));
        const PptxArchive restored = PptxArchive::open(tressel::readFile(out));
        // Compares one part of the restored deck with the same part before the seal. Each name
        // passed in exists in the deck before, so two absent parts cannot pass as the same.
        auto same = [&](const char* name) { return partOf(restored, name) == partOf(before, name); };
        EXPECT_EQ(same("ppt/slides/slide2.xml"), c.two);
        EXPECT_EQ(same("ppt/slides/_rels/slide2.xml.rels"), c.two);
        EXPECT_EQ(same("ppt/notesSlides/notesSlide2.xml"), c.two);
        EXPECT_EQ(same("ppt/media/image2.png"), c.two);
        EXPECT_EQ(partOf(restored, "[Content_Types].xml").contains("notesSlide2"), c.two);
        EXPECT_EQ(same("ppt/slides/slide3.xml"), c.three);
        // The picture of slides 2 and 3 travels in both bundles, so either key is enough to bring
        // it back. With no key it stays absent.
        EXPECT_EQ(same("ppt/media/both.png"), c.two || c.three);
        if (!c.two) {
            EXPECT_EQ(partOf(restored, "ppt/slides/slide2.xml"), pptxBlankSlide());
        }
        // The deck-wide edits stay.
        EXPECT_TRUE(partOf(restored, "ppt/presentation.xml").contains("[REDACTED]"));
        EXPECT_EQ(partOf(restored, "docProps/thumbnail.jpeg"), "<absent>");
        // The restored deck is itself a deck the engine reads.
        EXPECT_EQ(PptxPartGraph::fromArchive(restored).slidePartsInOrder().size(), 4);
    }
}

TEST(PowerPointLayered, ADeckWhoseZipListsFolderEntriesSealsAndOpensExactly) {
    // As zip libraries of web editors write them: a folder entry before the
    // parts of each folder, two of them DOS-made, with no Unix mode.
    PptxBuilder builder = fixtureDeck();
    for (const char* folder : {"ppt/", "ppt/slides/", "ppt/slides/_rels/", "ppt/media/", "docProps/"}) {
        builder.add(folder, {}, PptxBuilder::Kind::Folder);
    }
    builder.add("_rels/", {}, PptxBuilder::Kind::DosFile);
    builder.add("ppt/theme/", {}, PptxBuilder::Kind::DosFile);
    const QByteArray original = builder.build();
    const PptxArchive before = PptxArchive::open(original);
    QTemporaryDir work;
    const QByteArray sealed = PowerPointLayeredBaker().duziLayeredPptxNow(
        original, keySetFor({"Slide 2: Two", "Slide 3"}), {"Slide 2: Two", "Slide 3"}, work.path());
    const QString package = unzipPackage(sealed, work.path());
    const QString out = work.filePath("restored.pptx");
    // The fields are given in slide order this time, so testKey('1') is slide 2's key and
    // testKey('2') is slide 3's, the reverse of the test above.
    EXPECT_EQ(PowerPointDecrypter().unbakeLayeredPptxNow({testKey('2'), testKey('1')}, out, package), out);
    const PptxArchive restored = PptxArchive::open(tressel::readFile(out));
    // Goes through the parts of the deck as it was, so a part that was lost or changed on the way
    // is caught. A part that was added would not be.
    for (const PptxEntry& entry : before.entries()) {
        if (entry.isFolder() || entry.name.startsWith("docProps/") || entry.name == "_rels/.rels" ||
            entry.name == "ppt/presentation.xml" || entry.name == "[Content_Types].xml") {
            continue;  // the deck-wide edits of every seal
        }
        EXPECT_EQ(partOf(restored, entry.name), partOf(before, entry.name)) << str(entry.name);
    }
}

// A seal of every slide of a deck of pictures, each slide under its own key
// (the bundles sealed and written one at a time, then each opened from its
// file for the dry run): every key gives the deck back part for part, and
// any subset of the keys gives exactly its own slides, a picture two sealed
// slides share with either of them, and the blank slide for every other.
TEST(PowerPointLayered, EverySlideSealedUnderItsOwnKeyOpensExactlyForEverySetOfKeys) {
    // Twelve slides bring in names with two digits. Code that sorted or matched part names as
    // plain text could confuse slide1 with slide10, slide11 and slide12, and the numeric order of
    // the withheld list below would show it.
    constexpr int kSlides = 12;
    QStringList titles;
    for (int n = 1; n <= kSlides; ++n) {
        titles.append(QStringLiteral("Photo %1").arg(n));
    }
    PptxBuilder builder = PptxBuilder::withSlides(titles);
    auto picture = [](int n) {
        // The length depends on n, so no two pictures are equally long. The bytes are computed
        // from n alone, which lets the checks below call picture(n) again instead of keeping
        // copies.
        QByteArray bytes(40 * 1024 + n, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            // The low byte of i * 7919 repeats every 256 bytes; the term i >> 9 shifts the pattern
            // by one after each 512 bytes.
            bytes[i] = char((i * 7919 + n * 104729 + (i >> 9)) & 0xFF);
        }
        return bytes;
    };
    for (int n = 1; n <= kSlides; ++n) {
        const QString name = QStringLiteral("ppt/media/image%1.jpeg").arg(n);
        builder.set(name, picture(n));
        // Half the pictures stored, half deflated, as editors write them.
        builder.storeEntry(name, n % 2 == 0);
        builder.relationship(QStringLiteral("ppt/slides/_rels/slide%1.xml.rels").arg(n),
                             pptxRelationship("rId2", "image", QStringLiteral("../media/image%1.jpeg").arg(n)));
    }
    // Slides 5 and 6 also share one picture.
    builder.set("ppt/media/shared.png", picture(99));
    for (int n : {5, 6}) {
        builder.relationship(QStringLiteral("ppt/slides/_rels/slide%1.xml.rels").arg(n),
                             pptxRelationship("rId3", "image", "../media/shared.png"));
    }
    const QByteArray original = builder.build();
    const PptxArchive before = PptxArchive::open(original);
    // keySetFor with no fields gives a set without child keys that still has the outer key
    // unzipPackage needs. The twelve child keys are added by hand.
    KeySet keys = keySetFor({});
    QStringList labels;
    // Writes n in hexadecimal, padded on the left with 'a' to 64 characters. Slide 1 gets 63 times
    // 'a' and then '1'; slide 10, whose hexadecimal digit is itself 'a', gets 64 of them; slide 12
    // ends in 'c'. All twelve keys differ.
    auto keyOf = [](int n) { return QStringLiteral("%1").arg(n, 64, 16, QLatin1Char('a')); };
    for (int n = 1; n <= kSlides; ++n) {
        labels.append(QStringLiteral("Slide %1").arg(n));
        keys.child.push_back({labels.last(), "path/" + labels.last(), keyOf(n)});
    }
    QTemporaryDir work;
    const QByteArray sealed = PowerPointLayeredBaker().duziLayeredPptxNow(original, keys, labels, work.path());
    EXPECT_EQ(QDir(work.filePath("encrypted_slides")).entryList(QDir::Files).size(), kSlides);
    const QString package = unzipPackage(sealed, work.path());
    const PptxArchive redacted = PptxArchive::open(tressel::readFile(package + "/original.pptx"));
    // Both slides that show this picture are sealed, so the redacted deck may not keep it.
    EXPECT_EQ(partOf(redacted, "ppt/media/shared.png"), "<absent>");

    const QList<int> everySlide = [] {
        QList<int> all;
        for (int n = 1; n <= kSlides; ++n) {
            all.append(n);
        }
        return all;
    }();
    // The sets cover every route to the picture of slides 5 and 6: through both, through slide 5
    // alone, through slide 6 alone, and not at all.
    const QList<int> keySets[] = {everySlide, {3, 5, 8}, {6}, {}};
    for (const QList<int>& opened : keySets) {
        SCOPED_TRACE(::testing::PrintToString(opened));
        QStringList held;
        QList<int> expectWithheld;
        for (int n = 1; n <= kSlides; ++n) {
            if (opened.contains(n)) {
                held.append(keyOf(n));
            } else {
                expectWithheld.append(n);
            }
        }
        const QString out = work.filePath(QStringLiteral("restored-%1.pptx").arg(opened.size()));
        QList<int> withheld;
        // Stops here on failure, since the checks that follow read the restored deck from disk.
        ASSERT_EQ(PowerPointDecrypter().unbakeLayeredPptxNow(held, out, package, &withheld), out);
        EXPECT_EQ(withheld, expectWithheld);
        const PptxArchive restored = PptxArchive::open(tressel::readFile(out));
        for (int n = 1; n <= kSlides; ++n) {
            const QString slide = QStringLiteral("ppt/slides/slide%1.xml").arg(n);
            const QString image = QStringLiteral("ppt/media/image%1.jpeg").arg(n);
            if (opened.contains(n)) {
                EXPECT_EQ(partOf(restored, slide), partOf(before, slide)) << n;
                EXPECT_EQ(partOf(restored, QStringLiteral("ppt/slides/_rels/slide%1.xml.rels").arg(n)),
                          partOf(before, QStringLiteral("ppt/slides/_rels/slide%1.xml.rels").arg(n)))
                    << n;
                EXPECT_EQ(partOf(restored, image), picture(n)) << n;
            } else {
                EXPECT_EQ(partOf(restored, slide), pptxBlankSlide()) << n;
                EXPECT_EQ(partOf(restored, image), "<absent>") << n;
            }
        }
        const bool shared = opened.contains(5) || opened.contains(6);
        EXPECT_EQ(partOf(restored, "ppt/media/shared.png"), shared ? picture(99) : QByteArray("<absent>"));
        if (opened == everySlide) {
            // Every key gives every part back as it was, but for the
            // deck-wide edits of every seal.
            for (const PptxEntry& entry : before.entries()) {
                // The package relationships in _rels/.rels are compared here, unlike in the folder
                // entry test. The fixture deck there has a thumbnail whose link the seal removes;
                // no thumbnail was added to this deck.
                if (entry.name.startsWith("docProps/") || entry.name == "ppt/presentation.xml" ||
                    entry.name == "[Content_Types].xml") {
                    continue;
                }
                EXPECT_EQ(partOf(restored, entry.name), partOf(before, entry.name)) << str(entry.name);
            }
        }
    }
}

// Whatever a seal writes, its opener reads: with the opener's file cap at the
// largest file a seal writes, the seal goes through and opens; one byte
// lower, the seal refuses before it writes anything but its source.
TEST(PowerPointLayered, SealsOnlyWhatTheOpenerReads) {
    const QByteArray original = fixtureDeck().build();
    const QStringList labels{"Slide 2: Two", "Slide 3"};
    qint64 largest = 0;
    {
        QTemporaryDir first;
        PowerPointLayeredBaker().duziLayeredPptxNow(original, keySetFor(labels), labels, first.path());
        // Takes the largest of the redacted deck and the two bundles. The figure is used for later
        // seals, which works only if sealing the same deck again gives files of the same lengths.
        for (const char* file : {"original.pptx", "encrypted_slides/slide2.parts.enc", "encrypted_slides/slide3.parts.enc"}) {
            largest = std::max(largest, QFileInfo(first.filePath(file)).size());
        }
    }
    ASSERT_GT(largest, 0);
    {
        // The cap applies for as long as this object lives. The inner block ends it before the
        // lower cap is set further down, so the two do not overlap.
        PptxPackageFileCapForTesting cap(largest);
        QTemporaryDir work;
        const QByteArray sealed =
            PowerPointLayeredBaker().duziLayeredPptxNow(original, keySetFor(labels), labels, work.path());
        const QString out = work.filePath("restored.pptx");
        EXPECT_EQ(PowerPointDecrypter().unbakeLayeredPptxNow({testKey('2'), testKey('1')}, out,
                                                             unzipPackage(sealed, work.path())),
                  out);
    }
    PptxPackageFileCapForTesting cap(largest - 1);
    QTemporaryDir work;
    const std::string refusal = refusalOf(
        [&] { PowerPointLayeredBaker().duziLayeredPptxNow(original, keySetFor(labels), labels, work.path()); });
    // Finding the text at position 0 with rfind is a test for a prefix. The full message names the
    // file and its size, which are not pinned here.
    EXPECT_EQ(refusal.rfind("pptx_package_too_large: The package's ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find("layered package is opened only with files of at most"), std::string::npos) << refusal;
    // AllEntries lists folders as well as files, so not even an empty encrypted_slides folder may
    // be left behind by the refused seal.
    EXPECT_EQ(QDir(work.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"source.pptx"});
}

// The seal, the open and the slide list each charge one work meter; past
// its budget each ends with the meter's own text (lowered here rather than
// built up to), the seal and the open as a "pptx_work_limit" refusal.
TEST(PowerPointLayered, EachOperationEndsWithTheMetersRefusalPastItsBudget) {
    const QByteArray original = fixtureDeck().build();
    const QStringList labels{"Slide 2: Two"};
    QTemporaryDir work;
    // Sealed and unzipped before the budget is lowered, since the open below needs a complete
    // package to work on.
    const QByteArray sealed = PowerPointLayeredBaker().duziLayeredPptxNow(original, keySetFor(labels), labels, work.path());
    const QString package = unzipPackage(sealed, work.path());
    // Lowers the budget until the end of the test, so it covers the seal, the open and the slide
    // list alike.
    WorkMeter::BudgetForTesting budget(2000);
    QTemporaryDir again;
    EXPECT_EQ(refusalOf([&] { PowerPointLayeredBaker().duziLayeredPptxNow(original, keySetFor(labels), labels, again.path()); }),
              "pptx_work_limit: " + WorkLimitExceeded::text("PowerPoint seal"));
    const QString out = work.filePath("restored.pptx");
    EXPECT_EQ(refusalOf([&] { PowerPointDecrypter().unbakeLayeredPptxNow({testKey('1')}, out, package); }),
              "pptx_work_limit: " + WorkLimitExceeded::text("PowerPoint open"));
    EXPECT_FALSE(QFile::exists(out));
    EXPECT_FALSE(QFile::exists(out + ".partial"));
    // The slide list lets WorkLimitExceeded through as it is instead of turning it into a
    // PptxDuziException, so refusalOf would not catch it and the test needs its own handler.
    try {
        PowerPointSlideFinder().findSlidesIn(original);
        ADD_FAILURE() << "listed";
    } catch (const WorkLimitExceeded& e) {
        EXPECT_EQ(std::string(e.what()), WorkLimitExceeded::text("PowerPoint slide list"));
    }
}

// Whatever a seal writes, its opener opens: sealed at the least budget its
// seal needs, a package opens within that same budget, with every key and
// with none (an open is given twice a seal's).
TEST(PowerPointLayered, APackageSealedAtTheSealsBudgetOpensWithinIt) {
    const QByteArray original = fixtureDeck().build();
    // One sealed slide and all four sealed: the smallest and the largest number of bundles this
    // deck can give.
    for (const QStringList& labels : {QStringList{"Slide 2"}, QStringList{"Slide 1", "Slide 2", "Slide 3", "Slide 4"}}) {
        SCOPED_TRACE(str(labels.join(", ")));
        // Seals the deck under the given budget, in a fresh folder each time, and returns the
        // sealed bytes, or nothing if the budget ran out. A refusal for any other reason fails the
        // test, so the search below cannot mistake it for a budget that is too small.
        auto sealsWithin = [&](WorkMeter::Steps budget) -> std::optional<QByteArray> {
            WorkMeter::BudgetForTesting lowered(budget);
            QTemporaryDir work;
            try {
                return PowerPointLayeredBaker().duziLayeredPptxNow(original, keySetFor(labels), labels, work.path());
            } catch (const PptxDuziException& e) {
                EXPECT_EQ(e.code(), pptx::workLimit) << str(e.toString());
                return std::nullopt;
            }
        };
        WorkMeter::Steps low = 1;
        WorkMeter::Steps high = WorkMeter::Steps(1) << 34;
        // The search needs an upper end that is known to seal. The lower end, 1, is taken as too
        // small without being tried.
        ASSERT_TRUE(sealsWithin(high));
        // Halves the range while keeping two facts: the seal fails at low and succeeds at high. It
        // ends when they are neighbours, so high is the least budget that works. From 2^34 that
        // takes about 34 full seals, and it relies on a seal costing the same number of steps each
        // time.
        while (high - low > 1) {
            const WorkMeter::Steps middle = low + (high - low) / 2;
            (sealsWithin(middle) ? high : low) = middle;
        }
        // The search keeps only the budget, not the bytes, so the deck is sealed once more at the
        // budget found.
        const std::optional<QByteArray> sealed = sealsWithin(high);
        ASSERT_TRUE(sealed);
        QTemporaryDir work;
        const QString package = unzipPackage(*sealed, work.path());
        // Set only now, after the package has been unzipped, so the opens below are the work done
        // under the seal's own budget.
        WorkMeter::BudgetForTesting lowered(high);
        // With one slide sealed, only testKey('1') fits and the other three are tried in vain;
        // with four sealed, each key opens one slide. The empty list leaves every sealed slide
        // blank.
        for (const QStringList& keys : {QStringList{testKey('1'), testKey('2'), testKey('3'), testKey('4')}, QStringList{}}) {
            const QString out = work.filePath(QStringLiteral("restored%1.pptx").arg(keys.size()));
            EXPECT_EQ(refusalOf([&] { PowerPointDecrypter().unbakeLayeredPptxNow(keys, out, package); }), "<none>");
            EXPECT_TRUE(QFile::exists(out));
        }
    }
}

// A part read under a meter charges the meter twice (the deck's weight per
// byte, then the shared part reader's own step per 64 bytes): wherever of the
// two it runs out, the refusal is the meter's, never "<part> is not readable
// XML".
TEST(PowerPointLayered, APartReadPastTheMetersBudgetIsTheMetersRefusal) {
    const QByteArray part = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:presentation "
                            "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"/>";
    // The first charge for reading the part. A budget one step below it runs out in that charge; a
    // budget equal to it is used up exactly, so the part reader's own first step goes over.
    const WorkMeter::Steps deckCharge = WorkMeter::Steps(part.size()) * pptxWork::xmlByte;
    const struct {
        const char* where;
        WorkMeter::Steps budget;
    } cases[] = {
        {"the deck's own charge", deckCharge - 1},
        {"the part reader's charge", deckCharge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        WorkMeter meter(c.budget, "PowerPoint seal");
        // parsePptxXmlPart takes no meter as an argument; it charges the one that is in use, and
        // this object puts the meter in use for the scope.
        const WorkMeter::Use use(meter);
        try {
            parsePptxXmlPart(QStringLiteral("ppt/presentation.xml"), part);
            ADD_FAILURE() << "read";
        } catch (const WorkLimitExceeded& e) {
            EXPECT_EQ(std::string(e.what()), WorkLimitExceeded::text("PowerPoint seal"));
        } catch (const PptxDuziException& e) {
            ADD_FAILURE() << str(e.toString());
        }
    }
}

TEST(PowerPointLayered, RefusesSelectionsAndKeysBeforeWritingAnythingButTheSource) {
    const QByteArray deck = fixtureDeck().build();
    // The labels are the slides selected for sealing and the fields are the names the child keys
    // are issued for. Keeping them apart lets a case select a slide that has no key, or one that
    // has two.
    struct Case {
        QStringList labels;
        QStringList fields;
        std::string refusal;
    };
    const std::string aborted = " \u2014 layered duzi aborted; no output written";
    // A label must match exactly: a leading zero, lower case or a trailing space is unknown.
    // "Slide 2" and "Slide 2: Two" name one slide, and the repeated "Slide 2" is listed once. In
    // the fourth case the key for "Slide 2" does not serve the selection "Slide 2: Two", and the
    // missing key is reported although slide 3 has two keys. In the last case the slides are named
    // in the order selected, 3 then 1.
    const std::vector<Case> cases = {
        {{}, {}, "pptx_unknown_slide_selection: A layered pptx duzi must select at least one slide \u2014 no slides were "
                 "selected; layered duzi aborted; no output written"},
        {{"Slide 0", "Slide 02", "slide 2", "Slide 2 ", "Slide 9"}, {},
         "pptx_unknown_slide_selection: Selected slides not found in presentation: Slide 0, Slide 02, slide 2, Slide 2 , "
         "Slide 9" + aborted + "\n  - Slide 0\n  - Slide 02\n  - slide 2\n  - Slide 2 \n  - Slide 9"},
        {{"Slide 2", "Slide 2: Two", "Slide 2"}, {"Slide 2", "Slide 2: Two"},
         "pptx_unknown_slide_selection: Multiple selections resolve to the same slide: Slide 2, Slide 2: Two" + aborted +
             "\n  - Slide 2\n  - Slide 2: Two"},
        {{"Slide 2: Two", "Slide 3"}, {"Slide 2", "Slide 3", "Slide 3"},
         "pptx_missing_slide_key: No child key for slide 2" + aborted + "\n  - 2"},
        {{"Slide 3", "Slide 1:"}, {"Slide 3", "Slide 3", "Slide 1:", "Slide 1:"},
         "pptx_missing_slide_key: Ambiguous child key for slides 3, 1 \u2014 multiple keys were issued and the right one "
         "cannot be chosen; layered duzi aborted; no output written\n  - 3\n  - 1"},
    };
    for (const Case& c : cases) {
        QTemporaryDir work;
        EXPECT_EQ(refusalOf([&] { PowerPointLayeredBaker().duziLayeredPptxNow(deck, keySetFor(c.fields), c.labels, work.path()); }),
                  c.refusal);
        const QStringList left = QDir(work.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
        // An empty selection is refused before the source is written. The other refusals need the
        // deck's slides and come after source.pptx is in the folder.
        EXPECT_EQ(left, c.labels.isEmpty() ? QStringList{} : QStringList{"source.pptx"});
    }
    QTemporaryDir work;
    PptxBuilder shows = fixtureDeck();
    // The second show has no name, so the refusal lists it as "(unnamed)". The selection and its
    // key are valid, which leaves the shows as the only reason to refuse.
    shows.appendToRoot("ppt/presentation.xml", "<p:custShowLst><p:custShow name=\"Short\" id=\"0\"/><p:custShow/>"
                                               "</p:custShowLst>");
    EXPECT_EQ(refusalOf([&] {
                  PowerPointLayeredBaker().duziLayeredPptxNow(shows.build(), keySetFor({"Slide 1"}), {"Slide 1"},
                                                              work.path());
              }),
              "pptx_unsupported_feature: The presentation defines 2 custom shows (Slide Show \u25b8 Custom Slide Show), "
              "which a layered duzi does not support; delete them in PowerPoint and duzi again; layered duzi aborted; "
              "no output written\n  - Short\n  - (unnamed)");
}

TEST(PowerPointLayered, UnbakeRefusesBrokenPackagesAndWritesNothing) {
    QTemporaryDir work;
    const QByteArray sealed = PowerPointLayeredBaker().duziLayeredPptxNow(fixtureDeck().build(), keySetFor({"Slide 2"}),
                                                                          {"Slide 2"}, work.path());
    // The list of bundles is removed next, and the steps after it depend on that: with the list in
    // place, a bundle planted beside the sealed one would be refused as slide data the list does
    // not account for.
    const QString package = unzipPackage(sealed, work.path());
    // A package sealed before the seal listed its bundles: the folder is
    // read as it stands.
    ASSERT_TRUE(QFile::remove(package + "/tr_manifest.json"));
    const QString out = work.filePath("out.pptx");
    const PowerPointDecrypter decrypter;
    EXPECT_EQ(refusalOf([&] { decrypter.unbakeLayeredPptxNow({}, out, work.filePath("nowhere")); }),
              "pptx_malformed_package: The package directory was not found");
    // Both forms of one slide.
    QFile::copy(package + "/encrypted_slides/slide2.parts.enc", package + "/encrypted_slides/slide2.xml.enc");
    EXPECT_EQ(refusalOf([&] { decrypter.unbakeLayeredPptxNow({testKey('1')}, out, package); }),
              "pptx_malformed_package: The package seals slide 2 twice, as slide2.parts.enc and as slide2.xml.enc; a "
              "baker writes one or the other\n  - encrypted_slides/slide2.parts.enc\n  - encrypted_slides/slide2.xml.enc");
    QFile::remove(package + "/encrypted_slides/slide2.xml.enc");
    // A bundle for a slide the deck does not have, whatever the keys.
    QFile::copy(package + "/encrypted_slides/slide2.parts.enc", package + "/encrypted_slides/slide5.parts.enc");
    // No key is given, so the refusal rests on the file name alone: slide 5 is beyond the four
    // slides the deck lists.
    EXPECT_EQ(refusalOf([&] { decrypter.unbakeLayeredPptxNow({}, out, package); }),
              "pptx_malformed_package: encrypted_slides/slide5.parts.enc seals slide 5, but the presentation lists 4 "
              "slides\n  - encrypted_slides/slide5.parts.enc");
    // A bundle opened as another slide's: it carries a part of slide 2.
    QFile::rename(package + "/encrypted_slides/slide5.parts.enc", package + "/encrypted_slides/slide3.parts.enc");
    // The key is the right one for these bytes and the bundle does open. The refusal comes from
    // what it holds: under the name of slide 3 it would write the relationships of slide 2.
    EXPECT_EQ(refusalOf([&] { decrypter.unbakeLayeredPptxNow({testKey('1')}, out, package); }),
              "pptx_malformed_package: The bundle for slide 3 holds ppt/slides/_rels/slide2.xml.rels, which is a "
              "protected part\n  - ppt/slides/_rels/slide2.xml.rels");
    // Each planted file is removed before the next step, so that each refusal has a single cause.
    QFile::remove(package + "/encrypted_slides/slide3.parts.enc");
    // Ignored names, links and subfolders.
    QFile::copy(package + "/encrypted_slides/slide2.parts.enc", package + "/encrypted_slides/slide02.parts.enc");
    QFile::link(package + "/encrypted_slides/slide2.parts.enc", package + "/encrypted_slides/slide4.parts.enc");
    // With no list to contradict them, a number with a leading zero, a link and a folder named
    // like a bundle are passed over. Where the list names a bundle, a link or folder in its place
    // is damage, as a later test shows.
    QDir().mkpath(package + "/encrypted_slides/slide1.parts.enc");
    // Covers all the refusals above at once, since they share this output path.
    EXPECT_FALSE(QFile::exists(out));
    EXPECT_EQ(decrypter.unbakeLayeredPptxNow({testKey('1')}, out, package), out);
    const PptxArchive restored = PptxArchive::open(tressel::readFile(out));
    EXPECT_NE(partOf(restored, "ppt/slides/slide2.xml"), pptxBlankSlide());
    // A legacy slide file that no key opens becomes the blank slide; one that
    // opens replaces only the slide part.
    QDir(package + "/encrypted_slides").removeRecursively();
    // Emptying the folder also drops the bundle of slide 2. That slide then simply stays blank in
    // the deck, because the one key used below does open something.
    QDir().mkpath(package + "/encrypted_slides");
    QFile legacy(package + "/encrypted_slides/slide1.xml.enc");
    ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
    // The older form is the slide's XML sealed directly under the slide's key, with no other parts
    // around it.
    legacy.write(Baker().duziData("<p:sld xmlns:p='urn:p'>legacy</p:sld>", testKey('7')));
    legacy.close();
    const QString legacyOut = work.filePath("legacy.pptx");
    decrypter.unbakeLayeredPptxNow({testKey('7')}, legacyOut, package);
    EXPECT_EQ(partOf(PptxArchive::open(tressel::readFile(legacyOut)), "ppt/slides/slide1.xml"),
              "<p:sld xmlns:p='urn:p'>legacy</p:sld>");
    // The redacted deck in the package still shows slide 1 itself, as only slide 2 was sealed. The
    // file slide1.xml.enc marks slide 1 as sealed all the same, so without its key the slide is
    // blanked. The open also replaces the output written just before.
    decrypter.unbakeLayeredPptxNow({}, legacyOut, package);
    EXPECT_EQ(partOf(PptxArchive::open(tressel::readFile(legacyOut)), "ppt/slides/slide1.xml"), pptxBlankSlide());
}

// A named pipe or a socket where a sealed slide belongs is never read: the
// package is refused, as the Word and Excel openers refuse theirs, and
// nothing is written.
TEST(PowerPointLayered, UnbakeRefusesASlideFileThatIsNotARegularFile) {
    // Each case puts something other than a regular file at the path of an entry. The third path
    // has no file in the package and no line in its list, yet the refusal is still about the kind
    // of file.
    const struct {
        const char* name;
        const char* entry;
        bool (*plant)(const QString&);
    } cases[] = {
        {"bundle as a named pipe", "encrypted_slides/slide2.parts.enc", tressel::test::replaceWithNamedPipe},
        {"bundle as a socket", "encrypted_slides/slide2.parts.enc", tressel::test::replaceWithSocket},
        {"legacy slide file as a named pipe", "encrypted_slides/slide1.xml.enc", tressel::test::replaceWithNamedPipe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir work;
        const QByteArray sealed = PowerPointLayeredBaker().duziLayeredPptxNow(
            fixtureDeck().build(), keySetFor({"Slide 2"}), {"Slide 2"}, work.path());
        const QString package = unzipPackage(sealed, work.path());
        ASSERT_TRUE(c.plant(package + "/" + c.entry));
        const QString out = work.filePath("out.pptx");
        // Has to exist before the open starts: reading a named pipe that has no writer blocks, and
        // this object keeps such a wait from hanging the test and reports that it happened.
        const tressel::test::NamedPipeRelease release(package);
        EXPECT_EQ(refusalOf([&] { PowerPointDecrypter().unbakeLayeredPptxNow({testKey('1')}, out, package); }),
                  "pptx_malformed_package: The package holds " + std::string(c.entry) +
                      ", which is not a regular file\n  - " + c.entry);
        EXPECT_FALSE(release.released()) << "the opener waited on a named pipe";
        EXPECT_FALSE(QFile::exists(out));
        EXPECT_FALSE(QFile::exists(out + ".partial"));
    }
}

// A sealed bundle that is missing, replaced, cut short, grown or changed is
// named as damage, never shown as a slide the reader may not see, whatever
// keys are given; nothing is written.
TEST(PowerPointLayered, UnbakeRefusesADamagedBundleAsDamage) {
    const std::string slide2 = "encrypted_slides/slide2.parts.enc";
    // A positive amount grows the file and a negative one cuts it. Either way the size no longer
    // agrees with the list.
    auto resize = [](const QString& path, qint64 by) {
        QFile file(path);
        return file.resize(file.size() + by);
    };
    // Flips one bit and keeps the size, so only the SHA-256 in the list can show the change.
    auto flipLastByte = [](const QString& path) {
        QByteArray bytes = tressel::readFile(path);
        bytes.back() = char(bytes.back() ^ 1);
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    // Each problem is the start of the line the refusal must give. In the link case the bytes
    // behind the link are the sealed ones, unchanged, and the package is refused all the same,
    // because the entry itself must be a file.
    const struct {
        const char* name;
        std::function<bool(const QString&)> damage;  // given the bundle's path
        std::string problem;
    } cases[] = {
        {"missing", [](const QString& p) { return QFile::remove(p); }, "the file is missing its " + slide2},
        {"a link", [](const QString& p) { return QFile::rename(p, p + ".x") && QFile::link(p + ".x", p); },
         "the file carries a link \"" + slide2 + "\" where slide data belongs"},
        {"a folder", [](const QString& p) { return QFile::remove(p) && QDir().mkpath(p); },
         "the file carries a folder \"" + slide2 + "\" where slide data belongs"},
        {"longer", [&](const QString& p) { return resize(p, 16 * 1024); }, slide2 + " holds "},
        {"shorter", [&](const QString& p) { return resize(p, -16); }, slide2 + " holds "},
        {"changed", flipLastByte, slide2 + " does not hold the bytes that were written (its SHA-256 differs)"},
        {"another beside it",
         [](const QString& p) { return QFile::copy(p, QFileInfo(p).dir().filePath("slide3.parts.enc")); },
         "the file carries slide data \"encrypted_slides/slide3.parts.enc\" that tr_manifest.json does not account "
         "for"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir work;
        const QByteArray sealed = PowerPointLayeredBaker().duziLayeredPptxNow(
            fixtureDeck().build(), keySetFor({"Slide 2"}), {"Slide 2"}, work.path());
        const QString package = unzipPackage(sealed, work.path());
        const QString bundle = package + "/encrypted_slides/slide2.parts.enc";
        // Read before the damage is done, since the refusal has to quote the size that was sealed
        // and not the size found.
        const qint64 writtenSize = QFileInfo(bundle).size();
        ASSERT_TRUE(c.damage(bundle));
        const QString out = work.filePath("out.pptx");
        // Run with the slide's key and with none. The answer must be the same, because comparing
        // the bundles with the list needs no key.
        for (const QStringList& keys : {QStringList{testKey('1')}, QStringList{}}) {
            const std::string refusal =
                refusalOf([&] { PowerPointDecrypter().unbakeLayeredPptxNow(keys, out, package); });
            EXPECT_EQ(refusal.rfind("pptx_malformed_package: This encrypted presentation could not be opened\n  - " +
                                        c.problem,
                                    0),
                      0u)
                << refusal;
            // Only the two cases that change the size end in " holds ". For them the number of
            // bytes written must also appear further on in the message.
            if (c.problem == slide2 + " holds ") {
                EXPECT_NE(refusal.find(QString::number(writtenSize).toStdString() + " were written"), std::string::npos)
                    << refusal;
            }
            EXPECT_FALSE(QFile::exists(out));
            EXPECT_FALSE(QFile::exists(out + ".partial"));
        }
    }
}

// Without its list of sealed slides, or with a list rewritten to name
// fewer, the deck's own stand-ins say which slides were sealed: a sealed
// slide whose bundle is changed, cut short, missing or a link is damage for
// the reader who holds its key, and the blank slide for one who holds none.
TEST(PowerPointLayered, DamageWithoutTheListIsToldByTheKeysHeld) {
    const QString slide2 = QStringLiteral("encrypted_slides/slide2.parts.enc");
    const std::string damaged = "encrypted_slides/slide2.parts.enc (slide 2) is damaged: the key you hold for it does "
                                "not open it, so it was changed or cut short after it was sealed";
    const std::string missing = "the file is missing its encrypted_slides/slide2.parts.enc (slide 2), though you hold "
                                "its key";
    // Reads the whole file, lets the edit change the bytes and writes them back. The result is
    // false if the file cannot be opened or is written short, so damage that was not done stops
    // the test at its ASSERT.
    auto rewrite = [](const QString& path, const std::function<void(QByteArray&)>& edit) {
        QByteArray bytes = tressel::readFile(path);
        edit(bytes);
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    };
    // Changes one bit in the middle byte and leaves the length as it was.
    const auto flip = [&](const QString& p) { return rewrite(p, [](QByteArray& b) { b[b.size() / 2] = char(b[b.size() / 2] ^ 4); }); };
    const auto cut = [&](const QString& p) { return rewrite(p, [](QByteArray& b) { b.truncate(70); }); };
    const auto remove = [](const QString& p) { return QFile::remove(p); };
    const auto link = [](const QString& p) { return QFile::rename(p, p + ".x") && QFile::link(p + ".x", p); };
    const auto noList = [](const QString& manifest) { return QFile::remove(manifest); };
    // Takes the entry of slide 2 out of the list and leaves that of slide 3. The pattern includes
    // the comma after the entry, so it relies on slide 2 being listed before slide 3.
    const auto slide3Only = [](const QString& manifest) {
        QByteArray text = tressel::readFile(manifest);
        const qsizetype before = text.size();
        text.replace(QRegularExpression(R"(\{"slide":2,[^}]*\},)").match(QString::fromUtf8(text)).captured().toUtf8(), "");
        QFile file(manifest);
        // If the pattern matched nothing, the text would keep its length and this gives false.
        // Otherwise the case would run with the full list and check something else.
        return text.size() < before && file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(text) == text.size();
    };
    // The first two cases leave a bundle file that its key cannot open, which is reported as
    // damaged. In the others no regular file is at that place, so the report says it is missing,
    // for a link as well.
    const struct {
        const char* name;
        std::function<bool(const QString&)> list;    // given the manifest's path
        std::function<bool(const QString&)> bundle;  // given the bundle's path
        std::string withKey;
    } cases[] = {
        {"no list, flipped", noList, flip, damaged},
        {"no list, cut to 70 bytes", noList, cut, damaged},
        {"no list, deleted", noList, remove, missing},
        {"no list, a link", noList, link, missing},
        {"a list of slide 3 alone, deleted", slide3Only, remove, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir work;
        const QByteArray sealed = PowerPointLayeredBaker().duziLayeredPptxNow(
            fixtureDeck().build(), keySetFor({"Slide 2", "Slide 3"}), {"Slide 2", "Slide 3"}, work.path());
        const QString package = unzipPackage(sealed, work.path());
        ASSERT_TRUE(c.bundle(package + "/" + slide2));
        ASSERT_TRUE(c.list(package + "/tr_manifest.json"));
        const QString out = work.filePath("out.pptx");
        // testKey('2') opens slide 3, so testKey('1') is the key that opens nothing. Slide 2 is
        // the one blank slide left, which is how the refusal can name it.
        EXPECT_EQ(refusalOf([&] { PowerPointDecrypter().unbakeLayeredPptxNow({testKey('1'), testKey('2')}, out, package); }),
                  "pptx_malformed_package: This encrypted presentation could not be opened\n  - " + c.withKey);
        EXPECT_FALSE(QFile::exists(out));
        EXPECT_FALSE(QFile::exists(out + ".partial"));
        // Slide 3's key opens its bundle, so no key held is left over and nothing points to
        // damage: slide 2 shows as blank, just as it would in an intact package.
        EXPECT_EQ(refusalOf([&] { PowerPointDecrypter().unbakeLayeredPptxNow({testKey('2')}, out, package); }), "<none>");
        const PptxArchive restored = PptxArchive::open(tressel::readFile(out));
        EXPECT_EQ(partOf(restored, "ppt/slides/slide2.xml"), pptxBlankSlide());
        EXPECT_NE(partOf(restored, "ppt/slides/slide3.xml"), pptxBlankSlide());
    }
}

// A list of sealed slides that names a slide the deck shows itself, not as
// the stand-in of a sealed slide, disagrees with the deck: damage, whatever
// the keys.
TEST(PowerPointLayered, AListThatDisagreesWithTheDeckIsDamage) {
    QTemporaryDir work;
    const QByteArray sealed = PowerPointLayeredBaker().duziLayeredPptxNow(
        fixtureDeck().build(), keySetFor({"Slide 2"}), {"Slide 2"}, work.path());
    const QString package = unzipPackage(sealed, work.path());
    const QString bundle = package + "/encrypted_slides/slide2.parts.enc";
    ASSERT_TRUE(QFile::rename(bundle, package + "/encrypted_slides/slide3.parts.enc"));
    QByteArray manifest = tressel::readFile(package + "/tr_manifest.json");
    // The text must match the way the seal writes its list. If it did not, the list would still
    // name slide 2, and the refusal would be about a missing bundle instead of the one expected
    // here.
    manifest.replace("\"slide\":2,\"file\":\"slide2.parts.enc\"", "\"slide\":3,\"file\":\"slide3.parts.enc\"");
    QFile file(package + "/tr_manifest.json");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(manifest);
    file.close();
    const QString out = work.filePath("out.pptx");
    for (const QStringList& keys : {QStringList{testKey('1')}, QStringList{}}) {
        EXPECT_EQ(refusalOf([&] { PowerPointDecrypter().unbakeLayeredPptxNow(keys, out, package); }),
                  "pptx_malformed_package: This encrypted presentation could not be opened\n  - tr_manifest.json lists "
                  "slide 3 as sealed, but the presentation shows slide 3 itself, not the stand-in of a sealed slide");
        EXPECT_FALSE(QFile::exists(out));
    }
}

namespace {

// A key set sealing `fields` under the keys named by `digits`, in order.
KeySet keySetOf(const QStringList& fields, const QString& digits) {
    // Starts from a set that has the outer key but no child keys. The character at each position
    // of digits becomes the key of the field at the same position, so digits must be at least as
    // long as fields: {"Slide 2", "Slide 4"} with "ab" gives slide 2 testKey('a') and slide 4
    // testKey('b').
    KeySet keys = keySetFor({});
    for (qsizetype i = 0; i < fields.size(); ++i) {
        keys.child.push_back({fields[i], "path/" + fields[i], testKey(digits[i].toLatin1())});
    }
    return keys;
}

}  // namespace

// An opened copy sealed again: its reader held the key of slide 2 but not
// of slide 3, so the copy shows slide 3 as the blank slide, with no bundle
// and no key anywhere; sealing it again seals slides 2 and 4 under keys of
// their own. Every reader of that package gets it, slide 3 shown blank,
// with its list or without; only a key held that opens nothing is damage,
// and what it names is what the keys can tell.
TEST(PowerPointLayered, ACopyThatShowedBlankSlidesSealedAgainOpensForEveryReader) {
    QTemporaryDir work;
    const QByteArray original = fixtureDeck().build();
    const PptxArchive before = PptxArchive::open(original);
    // The first seal works in a folder of its own, because the second one writes files of the same
    // names, such as encrypted_slides/slide2.parts.enc, into work itself.
    QDir().mkpath(work.filePath("first"));
    const QString firstPackage = unzipPackage(
        PowerPointLayeredBaker().duziLayeredPptxNow(original, keySetOf({"Slide 2", "Slide 3"}, "12"),
                                                    {"Slide 2", "Slide 3"}, work.filePath("first")),
        work.filePath("first"));
    const QString copy = work.filePath("copy.pptx");
    ASSERT_EQ(PowerPointDecrypter().unbakeLayeredPptxNow({testKey('1')}, copy, firstPackage), copy);
    const QByteArray copyBytes = tressel::readFile(copy);
    // The rest of the test has meaning only if the copy really shows slide 3 blank, so it stops
    // here if not.
    ASSERT_EQ(partOf(PptxArchive::open(copyBytes), "ppt/slides/slide3.xml"), pptxBlankSlide());
    // The second seal uses new keys: 'a' for slide 2 and 'b' for slide 4. It is given nothing that
    // tells it slide 3 was once sealed.
    const QByteArray resealed = PowerPointLayeredBaker().duziLayeredPptxNow(
        copyBytes, keySetOf({"Slide 2", "Slide 4"}, "ab"), {"Slide 2", "Slide 4"}, work.path());

    const std::string refused = "pptx_malformed_package: This encrypted presentation could not be opened\n  - ";
    const QString slide4 = QStringLiteral("encrypted_slides/slide4.parts.enc");
    // The line names slide 3 among the slides one of which was changed or
    // removed (the refusal cuts the line after it), never as the one.
    const std::string unsure = refused +
                               "a key you hold opens none of the sealed parts, so one of those no key opens was "
                               "changed, cut short or removed after it was sealed: encrypted_slides/slide3.parts.enc "
                               "(slide 3, missing), ";
    const auto flip = [](const QString& path) {
        QByteArray bytes = tressel::readFile(path);
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 4);
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    };
    const auto remove = [](const QString& path) { return QFile::remove(path); };
    // Without the list, a refusal needs a key that opens nothing. With slide 4's bundle flipped
    // and both keys held, 'a' opens slide 2 and 'b' is left over, so slides 3 and 4 are both under
    // suspicion. With only 'a' held, no key is left over and the same package opens. With the
    // list, slide 4's bundle is checked by itself and named alone.
    const struct {
        const char* name;
        bool list;                                   // tr_manifest.json kept
        std::function<bool(const QString&)> damage;  // done to slide 4's bundle, given its path
        QStringList keys;
        std::string refusal;  // empty: opens
    } cases[] = {
        {"all keys", true, nullptr, {testKey('a'), testKey('b')}, ""},
        {"slide 2's key", true, nullptr, {testKey('a')}, ""},
        {"slide 4's key", true, nullptr, {testKey('b')}, ""},
        {"no key", true, nullptr, {}, ""},
        {"no list, all keys", false, nullptr, {testKey('a'), testKey('b')}, ""},
        {"no list, slide 2's key", false, nullptr, {testKey('a')}, ""},
        {"no list, slide 4's key", false, nullptr, {testKey('b')}, ""},
        {"no list, no key", false, nullptr, {}, ""},
        // Slide 4's bundle changed or removed: the list names it; without
        // the list, its key opens nothing, and slide 3 (blank without a
        // bundle) cannot be told from a sealed slide whose bundle is gone.
        {"slide 4 flipped, all keys", true, flip, {testKey('a'), testKey('b')},
         refused + slide4.toStdString() + " does not hold the bytes that were written (its SHA-256 differs)"},
        {"slide 4 deleted, no key", true, remove, {},
         refused + "the file is missing its " + slide4.toStdString()},
        {"no list, slide 4 flipped, all keys", false, flip, {testKey('a'), testKey('b')}, unsure},
        {"no list, slide 4 flipped, slide 4's key", false, flip, {testKey('b')}, unsure},
        {"no list, slide 4 deleted, all keys", false, remove, {testKey('a'), testKey('b')}, unsure},
        {"no list, slide 4 flipped, slide 2's key", false, flip, {testKey('a')}, ""},
        {"no list, slide 4 deleted, no key", false, remove, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir opened;
        const QString package = unzipPackage(resealed, opened.path());
        if (!c.list) {
            ASSERT_TRUE(QFile::remove(package + "/tr_manifest.json"));
        }
        // A case without damage holds an empty function, which tests as false here; calling it
        // would throw.
        if (c.damage) {
            ASSERT_TRUE(c.damage(package + "/" + slide4));
        }
        const QString out = opened.filePath("out.pptx");
        const std::string refusal = refusalOf([&] { PowerPointDecrypter().unbakeLayeredPptxNow(c.keys, out, package); });
        if (!c.refusal.empty()) {
            EXPECT_EQ(refusal.substr(0, c.refusal.size()), c.refusal) << refusal;
            EXPECT_FALSE(QFile::exists(out));
            EXPECT_FALSE(QFile::exists(out + ".partial"));
            continue;
        }
        ASSERT_EQ(refusal, "<none>");
        const PptxArchive restored = PptxArchive::open(tressel::readFile(out));
        const bool two = c.keys.contains(testKey('a'));
        const bool four = c.keys.contains(testKey('b')) && !c.damage;
        // Compares the equality with the expected flag, so a reader without the key must get
        // something different from the real slide, not merely no error.
        EXPECT_EQ(partOf(restored, "ppt/slides/slide2.xml") == partOf(before, "ppt/slides/slide2.xml"), two);
        // The copy that was sealed the second time never held the content of slide 3, so no key of
        // this package can bring it back.
        EXPECT_EQ(partOf(restored, "ppt/slides/slide3.xml"), pptxBlankSlide());
        EXPECT_EQ(partOf(restored, "ppt/slides/slide4.xml") == partOf(before, "ppt/slides/slide4.xml"), four);
        EXPECT_EQ(partOf(restored, "ppt/slides/slide1.xml"), partOf(before, "ppt/slides/slide1.xml"));
    }
}

TEST(PowerPointLayered, ALibreOfficeDeckShowsTheNoticeUntilItsSlideIsOpened) {
    const QByteArray deck = tressel::test::libreOfficeDeck();
    ASSERT_FALSE(deck.isEmpty());
    QTemporaryDir work;
    // Goes through the forms that return a result to wait for, where the other tests call the Now
    // forms that block. Each is awaited before the next, since an open needs the finished package.
    const QByteArray sealed =
        tressel::test::await(PowerPointLayeredBaker().duziLayeredPptx(deck, keySetFor({"Slide 2"}), {"Slide 2"}, work.path()));
    const QString package = unzipPackage(sealed, work.path());
    const QString locked = work.filePath("locked.pptx");
    tressel::test::await(PowerPointDecrypter().unbakeLayeredPptx({}, locked, package));
    const QString opened = work.filePath("opened.pptx");
    tressel::test::await(PowerPointDecrypter().unbakeLayeredPptx({testKey('1')}, opened, package));
    // The results are read in the order of the inputs: position 0 is the deck opened without a
    // key, position 1 the one opened with it. A position that does not exist gives an empty path,
    // which textOf reports.
    const QStringList pdfs = tressel::test::convertWithLibreOffice({locked, opened}, "pdf", work.path());
    auto textOf = [&](const QString& pdf) {
        EXPECT_FALSE(pdf.isEmpty());
        QProcess process;
        // The final "-" makes pdftotext write to standard output, where the text is read from. The
        // wait is limited to 60,000 ms, one minute.
        process.start("pdftotext", {"-layout", pdf, "-"});
        EXPECT_TRUE(process.waitForFinished(60000));
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    const QString lockedText = textOf(pdfs.value(0));
    EXPECT_TRUE(lockedText.contains("[REDACTED]")) << lockedText.toStdString();
    // Text of a slide that was not sealed must still be there, which tells a redacted deck apart
    // from one that failed to render.
    EXPECT_TRUE(lockedText.contains("Quarterly results"));
    EXPECT_FALSE(lockedText.contains("Secret roadmap"));
    const QString openedText = textOf(pdfs.value(1));
    EXPECT_TRUE(openedText.contains("Secret roadmap")) << openedText.toStdString();
    EXPECT_FALSE(openedText.contains("[REDACTED]"));
}

namespace {

// The entry `name` of `zip` as the archive stores it.
std::optional<ZipStoredForm> storedEntry(const QByteArray& zip, const QString& name) {
    // Matches the name exactly as the archive has it and returns the first hit: the method, the
    // CRC and the data without inflating it. No match gives an empty optional, which the callers
    // check before use.
    ZipArchiveReader reader(zip, kPptxReadLimits);
    for (std::size_t i = 0; i < reader.entries().size(); ++i) {
        if (reader.entries()[i].storedName == name) {
            return reader.storedForm(i);
        }
    }
    return std::nullopt;
}

}  // namespace

// A seal written to a file: the deck's pictures reach the redacted deck byte
// for byte as the deck stores them (stored or deflated: never inflated and
// written again), the redacted deck is stored in the package as its working
// file holds it, and a refusal leaves nothing at the output path.
TEST(PowerPointLayered, ASealWrittenToAFileKeepsPicturesAsStored) {
    // 300 KiB of computed bytes, so that the picture can be compared in full after the seal and
    // again after the open.
    QByteArray picture(300 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < picture.size(); ++i) {
        picture[i] = char((i * 7919 + (i >> 8) * 104729) & 0xFF);
    }
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "stored" : "deflated");
        PptxBuilder builder = fixtureDeck();
        builder.set("ppt/media/shared.png", picture);
        builder.storeEntry("ppt/media/shared.png", stored);
        const QByteArray original = builder.build();
        const std::optional<ZipStoredForm> before = storedEntry(original, "ppt/media/shared.png");
        ASSERT_TRUE(before);
        // In a zip, method 0 means stored and 8 means deflated. This confirms that the builder
        // wrote the form the case is about.
        ASSERT_EQ(before->method, stored ? 0 : 8);
        const QStringList labels{"Slide 2: Two"};
        QTemporaryDir work;
        const QString written = PowerPointLayeredBaker().duziLayeredPptxToFileNow(
            original, keySetFor(labels), labels, work.path(), work.filePath("deck.pptx"));
        // The output path was given as deck.pptx, and the seal added its own extension. Callers
        // must use the returned path, not the one they passed in.
        EXPECT_EQ(written, work.filePath("deck.pptx.vovi"));
        const std::optional<QByteArray> zip = Decrypter().decrypt(tressel::readFile(written), {testKey('f')});
        ASSERT_TRUE(zip);
        const std::optional<ZipStoredForm> redacted = storedEntry(*zip, "original.pptx");
        ASSERT_TRUE(redacted);
        // Stored without compression, so the entry's data is the deck itself. That allows the
        // comparison with the working file next, and lets the following step read the same bytes
        // as a zip of their own.
        EXPECT_EQ(redacted->method, 0);
        EXPECT_EQ(redacted->data, tressel::readFile(work.filePath("original.pptx")));
        const std::optional<ZipStoredForm> after = storedEntry(redacted->data, "ppt/media/shared.png");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->method, before->method);
        EXPECT_EQ(after->crc, before->crc);
        // The CRC is taken over the inflated bytes, so it would also match if the picture had been
        // inflated and deflated again. Only equal data shows that the stored form was copied.
        // Comparing inside EXPECT_TRUE keeps 300 KiB out of a failure message.
        EXPECT_TRUE(after->data == before->data);
        // The package opens as one returned in memory does.
        const QString package = work.filePath("package");
        QDir().mkpath(package);
        QFile zipFile(work.filePath("package.zip"));
        ASSERT_TRUE(zipFile.open(QIODevice::WriteOnly));
        zipFile.write(*zip);
        zipFile.close();
        // The outer seal is already open here, so the zip is unpacked directly instead of through
        // unzipPackage, which would decrypt it a second time.
        extractZip(package, zipFile.fileName());
        const QString out = work.filePath("restored.pptx");
        EXPECT_EQ(PowerPointDecrypter().unbakeLayeredPptxNow({testKey('1')}, out, package), out);
        // Slide 1 shows this picture too and was not sealed, so the picture stayed in the redacted
        // deck and has to come through the open unchanged.
        EXPECT_EQ(partOf(PptxArchive::open(tressel::readFile(out)), "ppt/media/shared.png"), picture);
    }
    const QByteArray original = fixtureDeck().build();

    QTemporaryDir refused;
    const QString target = refused.filePath("refused.pptx.vovi");
    // Checks only that the selection is refused; the wording for an unknown slide is pinned in the
    // test of selections and keys.
    EXPECT_NE(refusalOf([&] {
                  PowerPointLayeredBaker().duziLayeredPptxToFileNow(original, keySetFor({"Slide 9"}), {"Slide 9"},
                                                                    refused.path(), target);
              }),
              "<none>");
    EXPECT_FALSE(QFile::exists(target));
    // The target lies inside the working folder, so this listing would also show a part-written
    // output under some other name.
    EXPECT_EQ(QDir(refused.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"source.pptx"});
}

}  // namespace powerpoint_layered_tests
