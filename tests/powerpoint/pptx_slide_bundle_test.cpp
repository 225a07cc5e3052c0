/*
 * Checks that the bundle of one sealed slide, a zip with a manifest and the slide's parts,
 * survives a round trip and that its writer and reader refuse malformed ones. The writer is driven
 * with lists of named parts and overrides; the reader mostly gets zips put together by hand, which
 * can hold what the writer would never produce. Both kinds of refusal pass through one helper that
 * turns the exception into a message and a list of blamed parts, so a test can compare the two
 * directly. The last test covers the file names under which bundles are numbered.
 */
#include "powerpoint/pptx_archive.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "powerpoint/pptx_slide_bundle.h"
#include "support/qt_text.h"
#include "support/zip_archive_builder.h"

#include <gtest/gtest.h>

using namespace tressel;
using tressel::test::str;
using tressel::test::strs;
using tressel::test::ZipArchiveBuilder;

namespace pptx_slide_bundle_tests {
namespace {

// Every slide of the deck, the bundle's own included, as both functions require. The other four
// serve as protected names that a bundle for slide 3 may not hold.
const QStringList kSlides{"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml",
                          "ppt/slides/slide4.xml", "ppt/slides/slide5.xml"};
const QString kSlide3 = "ppt/slides/slide3.xml";
const QString kRels3 = "ppt/slides/_rels/slide3.xml.rels";

// The smallest useful bundle: the slide and its .rels, which are both required, and one further
// part.
PptxNamedParts slide3Parts() {
    return {{kSlide3, "<slide/>"}, {kRels3, "<rels/>"}, {"ppt/media/image7.png", "png"}};
}

// The slide part is named by slidePart and must not appear again in parts, which lists the other
// entries. This text matches slide3Parts() exactly, so a case that changes one thing is refused
// for that thing.
const QString kManifest =
    R"({"formatVersion":1,"slide":3,"slidePart":"ppt/slides/slide3.xml","parts":["ppt/media/image7.png","ppt/slides/_rels/slide3.xml.rels"],"contentTypeOverrides":[]})";

// A bundle zip with this manifest text and these entries beside it.
ZipArchiveBuilder bundleWith(const QString& manifest, const PptxNamedParts& parts = slide3Parts()) {
    // Nothing is validated here, so the manifest and the entries can be made to disagree. The
    // builder is returned unbuilt so that a case can still add, remove or corrupt entries.
    ZipArchiveBuilder b;
    b.add("tr_slide_manifest.json", manifest.toUtf8());
    for (const auto& [name, bytes] : parts) {
        b.add(name, bytes);
    }
    return b;
}

std::pair<std::string, std::vector<std::string>> refusalOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const PptxDuziException& e) {
        EXPECT_EQ(e.code(), "pptx_malformed_package");
        return {str(e.message()), strs(e.parts())};
    }
    return {"<none>", {}};
}

// Reads the bundle as slide 3 of the five, whatever slide its manifest claims, which is how a
// manifest for slide 4 gets refused.
std::pair<std::string, std::vector<std::string>> parseRefusal(const QByteArray& bundle) {
    return refusalOf([&] { parsePptxSlideBundle(bundle, kSlides, 3, kSlide3); });
}

std::pair<std::string, std::vector<std::string>> buildRefusal(const PptxNamedParts& parts,
                                                              const QList<PptxContentTypeOverride>& overrides = {}) {
    return refusalOf([&] { buildPptxSlideBundle(kSlides, overrides, parts, 3, kSlide3); });
}

}  // namespace

TEST(PptxSlideBundle, WritesManifestFirstThenPartsInNameOrderAndReadsThemBack) {
    // The override's case differs from the entry ppt/media/image7.png on purpose: the two must
    // still be paired, and each must keep its own spelling.
    const QList<PptxContentTypeOverride> overrides{{"/ppt/media/Image7.PNG", "image/png"}};
    const QByteArray bytes = buildPptxSlideBundle(kSlides, overrides, slide3Parts(), 3, kSlide3);
    const PptxArchive archive = PptxArchive::open(bytes);
    std::vector<std::string> names;
    for (const PptxEntry& entry : archive.entries()) {
        names.push_back(str(entry.name));
    }
    // Name order is by character code, so "_rels" comes before "slide3.xml" and the slide part
    // ends up last.
    EXPECT_EQ(names, (std::vector<std::string>{"tr_slide_manifest.json", "ppt/media/image7.png", kRels3.toStdString(),
                                               kSlide3.toStdString()}));
    // The text is compared byte for byte, which fixes the order of the keys, the compact form and
    // the override's original case.
    EXPECT_EQ(archive.read(archive.entries()[0]),
              R"({"formatVersion":1,"slide":3,"slidePart":"ppt/slides/slide3.xml","parts":["ppt/media/image7.png","ppt/slides/_rels/slide3.xml.rels"],"contentTypeOverrides":[{"partName":"/ppt/media/Image7.PNG","contentType":"image/png"}]})");
    const PptxSlideBundle bundle = parsePptxSlideBundle(bytes, kSlides, 3, kSlide3);
    // Four entries give three parts, because the manifest is not handed back as one. The slide
    // part is included even though the manifest's parts list leaves it out.
    ASSERT_EQ(bundle.parts.size(), 3u);
    EXPECT_EQ(bundle.parts[2].first, kSlide3);
    EXPECT_EQ(bundle.parts[2].second, "<slide/>");
    ASSERT_EQ(bundle.overrides.size(), 1u);
    // The first half of the pair is the entry's name as the bundle spells it, without the leading
    // slash; the second is the override unchanged. A caller can therefore look up the part without
    // folding names again.
    EXPECT_EQ(bundle.overrides[0].first, "ppt/media/image7.png");
    EXPECT_EQ(bundle.overrides[0].second, overrides[0]);
    EXPECT_EQ(str(overrides[0].toString()), "PptxContentTypeOverride(/ppt/media/Image7.PNG, image/png)");
}

TEST(PptxSlideBundle, ManifestFieldsAreCheckedInOrder) {
    // Each manifest is good up to the field under test and mostly lacks the later ones, so the
    // message shows which check came first. A bundle of format 2 is reported as newer although it
    // has no slide field. 1.0 and 3.0 are refused because an integer must also be written as one.
    // The slidePart "p" is wrong for slide 3, yet the malformed lists after it are reported, so
    // the shape of the fields is checked before their values are compared with the request.
    const std::vector<std::pair<QString, std::string>> cases = {
        {"[]", "tr_slide_manifest.json: the manifest is not a JSON object"},
        {R"({"formatVersion":"1"})", "tr_slide_manifest.json: formatVersion is missing or not an integer"},
        {R"({"formatVersion":1.0})", "tr_slide_manifest.json: formatVersion is missing or not an integer"},
        {R"({"formatVersion":2})",
         "This slide was sealed by a newer Tressel app (bundle format 2); update Tressel to open it"},
        {R"({"formatVersion":0})", "tr_slide_manifest.json: formatVersion 0 is not a known format"},
        {R"({"formatVersion":1,"slide":3.0})", "tr_slide_manifest.json: slide is missing or not an integer"},
        {R"({"formatVersion":1,"slide":3,"slidePart":1})", "tr_slide_manifest.json: slidePart is missing or not a string"},
        {R"({"formatVersion":1,"slide":3,"slidePart":"p","parts":[1]})",
         "tr_slide_manifest.json: parts is missing or not a list of strings"},
        {R"({"formatVersion":1,"slide":3,"slidePart":"p","parts":[],"contentTypeOverrides":{}})",
         "tr_slide_manifest.json: contentTypeOverrides is missing or not a list"},
        {R"({"formatVersion":1,"slide":3,"slidePart":"p","parts":[],"contentTypeOverrides":[{"partName":"/a"}]})",
         "tr_slide_manifest.json: a contentTypeOverrides entry is not an object with string partName and contentType"},
        {"{not json", "<prefix>"},
    };
    for (const auto& [manifest, message] : cases) {
        const auto [got, parts] = parseRefusal(bundleWith(manifest).build());
        // The text in the parentheses is the JSON parser's own, so only the beginning of the
        // message is compared.
        if (message == "<prefix>") {
            EXPECT_TRUE(got.starts_with("The bundle for slide 3: its tr_slide_manifest.json is not JSON (")) << got;
        } else {
            EXPECT_EQ(got, message);
        }
        // The manifest is the blamed part in each case, the one for a newer format included.
        EXPECT_EQ(parts, std::vector<std::string>{"tr_slide_manifest.json"}) << got;
    }
}

TEST(PptxSlideBundle, ReaderRefusesWhatTheManifestDoesNotAccountFor) {
    const QString prefix = "The bundle for slide 3 ";
    struct Case {
        QByteArray bundle;
        std::string message;
        std::vector<std::string> parts;
    };
    // Only the parts list varies; the other fields fit slide 3, so a refusal is down to the list.
    auto manifest = [](const QString& parts) {
        return QStringLiteral(R"({"formatVersion":1,"slide":3,"slidePart":"ppt/slides/slide3.xml","parts":[%1],"contentTypeOverrides":[]})")
            .arg(parts);
    };
    PptxNamedParts withProtected = slide3Parts();
    // A damaged checksum makes the whole zip unreadable, so no part is blamed. The bundle's own
    // slide is accepted only as spelled: PPT/Slides/Slide3.XML counts as protected. The manifest
    // and the entries must agree in both directions, so an unlisted image7.png and a listed but
    // absent gone.png are both refused. Agreement is not enough either: in the last case the .rels
    // is gone from both sides, and the bundle is still refused because that part is required.
    const std::vector<Case> cases = {
        {ZipArchiveBuilder().add("a.xml", "x").build(), "The bundle for slide 3 has no tr_slide_manifest.json",
         {"tr_slide_manifest.json"}},
        {bundleWith(kManifest).corruptCrc("ppt/media/image7.png").build(),
         "The bundle for slide 3 is not a readable zip", {}},
        {bundleWith(kManifest).add("ppt/media/", {}, ZipArchiveBuilder::Kind::Folder).build(),
         "The bundle for slide 3 holds ppt/media/, which is a directory or link entry, not a part", {"ppt/media/"}},
        {bundleWith(kManifest).add("ppt/media/l.png", "x", ZipArchiveBuilder::Kind::Symlink).build(),
         "The bundle for slide 3 holds ppt/media/l.png, which is a directory or link entry, not a part",
         {"ppt/media/l.png"}},
        {bundleWith(kManifest).add("ppt/slides/slide4.xml", "x").build(),
         "The bundle for slide 3 holds ppt/slides/slide4.xml, which is a protected part", {"ppt/slides/slide4.xml"}},
        {bundleWith(kManifest).add("PPT/Slides/Slide3.XML", "x").build(),
         "The bundle for slide 3 holds PPT/Slides/Slide3.XML, which is a protected part", {"PPT/Slides/Slide3.XML"}},
        {bundleWith(kManifest).add("docProps/thumbnail.jpeg", "x").build(),
         "The bundle for slide 3 holds docProps/thumbnail.jpeg, which is a protected part", {"docProps/thumbnail.jpeg"}},
        {bundleWith(kManifest).add("TR_SLIDE_MANIFEST.json", "x").build(),
         "The bundle for slide 3 holds two entries whose names differ only in letter case or percent-encoding "
         "(TR_SLIDE_MANIFEST.json and tr_slide_manifest.json); part names compare equal under both, so neither can be "
         "chosen",
         {"TR_SLIDE_MANIFEST.json", "tr_slide_manifest.json"}},
        {bundleWith(QString(kManifest).replace("\"slide\":3", "\"slide\":4")).build(),
         "The bundle for slide 3 says it is for slide 4", {"tr_slide_manifest.json"}},
        {bundleWith(manifest("\"ppt/media/image7.png\",\"ppt/media/image7.png\",\"ppt/slides/_rels/slide3.xml.rels\"")).build(),
         "The bundle for slide 3 lists ppt/media/image7.png twice among its manifest's parts", {"ppt/media/image7.png"}},
        {bundleWith(manifest("\"ppt/slides/_rels/slide3.xml.rels\"")).build(),
         "The bundle for slide 3 holds ppt/media/image7.png, which its manifest does not list", {"ppt/media/image7.png"}},
        {bundleWith(manifest("\"ppt/media/image7.png\",\"ppt/slides/slide3.xml\",\"ppt/slides/_rels/slide3.xml.rels\"")).build(),
         "The bundle for slide 3 lists ppt/slides/slide3.xml among its manifest's parts, which must name exactly its "
         "entries other than the slide part",
         {"ppt/slides/slide3.xml"}},
        {bundleWith(manifest("\"ppt/media/image7.png\",\"ppt/media/gone.png\",\"ppt/slides/_rels/slide3.xml.rels\"")).build(),
         "The bundle for slide 3 lists ppt/media/gone.png among its manifest's parts, which must name exactly its "
         "entries other than the slide part",
         {"ppt/media/gone.png"}},
        {bundleWith(manifest("\"ppt/media/image7.png\",\"ppt/../x\",\"ppt/slides/_rels/slide3.xml.rels\"")).build(),
         "The bundle for slide 3 lists ppt/../x among its manifest's parts, which is not a canonical package path",
         {"ppt/../x"}},
        {bundleWith(manifest("\"ppt/media/image7.png\"")).remove(kRels3).build(),
         "The bundle for slide 3 does not hold ppt/slides/_rels/slide3.xml.rels", {"ppt/slides/_rels/slide3.xml.rels"}},
    };
    for (const Case& c : cases) {
        const auto [message, parts] = parseRefusal(c.bundle);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(parts, c.parts) << c.message;
    }
    // The bundle is empty, so this message also shows that the slide's spelling is checked before
    // the bytes are opened; otherwise the complaint would be about an unreadable zip.
    const auto [wrong, wrongParts] = refusalOf([] { parsePptxSlideBundle({}, kSlides, 3, "ppt/slides/Slide3.xml"); });
    EXPECT_EQ(wrong, "parsePptxSlideBundle was called for ppt/slides/Slide3.xml, which allSlideParts "
                     "{ppt/slides/slide1.xml, ppt/slides/slide2.xml, ppt/slides/slide3.xml, ppt/slides/slide4.xml, "
                     "ppt/slides/slide5.xml} does not hold as spelled; this is a caller bug: allSlideParts lists every "
                     "slide of the deck, the bundle's own included");
}

TEST(PptxSlideBundle, WriterRefusesWhatTheReaderWould) {
    // Adds one entry to a set that is good by itself, so the added name is the reason for the
    // refusal.
    auto plus = [](const QString& name) {
        PptxNamedParts parts = slide3Parts();
        parts.emplace_back(name, "x");
        return parts;
    };
    // The writer has its own wording here: it knows that it will add the manifest itself, while
    // the reader can only report two entries with equal names. Letter case is ignored in both.
    EXPECT_EQ(buildRefusal(plus("TR_SLIDE_MANIFEST.json")).first,
              "The bundle for slide 3 would hold TR_SLIDE_MANIFEST.json, which is the name of its manifest");
    EXPECT_EQ(buildRefusal(plus("[Content_Types].xml")).first,
              "The bundle for slide 3 holds [Content_Types].xml, which is a protected part");
    EXPECT_EQ(buildRefusal(plus("ppt/presentation.xml")).first,
              "The bundle for slide 3 holds ppt/presentation.xml, which is a protected part");
    // The twins are named in sorted order, capitals first, not in the order they were added.
    EXPECT_EQ(buildRefusal(plus("ppt/media/Image7.png")).first,
              "The bundle for slide 3 holds two entries whose names differ only in letter case or percent-encoding "
              "(ppt/media/Image7.png and ppt/media/image7.png); part names compare equal under both, so neither can "
              "be chosen");
    EXPECT_EQ(buildRefusal({{kSlide3, "x"}}).first, "The bundle for slide 3 does not hold ppt/slides/_rels/slide3.xml.rels");
    // The slide list holds the same odd spelling, so the caller check passes and the path check is
    // reached. It comes before the check for a missing .rels, since there are no parts at all
    // here.
    const auto [notCanonical, parts] =
        refusalOf([] { buildPptxSlideBundle({"/ppt/s.xml"}, {}, {}, 3, "/ppt/s.xml"); });
    EXPECT_EQ(notCanonical, "The bundle for slide 3: its slide part /ppt/s.xml is not a canonical package path");
}

TEST(PptxSlideBundle, OverridesMustTypeExactlyOneBundlePart) {
    const QString prefix = "The bundle for slide 3 has a content-type override for %1, which %2";
    PptxNamedParts twins = slide3Parts();
    twins.emplace_back("ppt/media/a%20b.png", "1");
    twins.emplace_back("ppt/media/a b.png", "2");
    struct Case {
        QList<PptxContentTypeOverride> overrides;
        std::string message;
        std::vector<std::string> parts;
    };
    // An override has to start with a slash and name a part that the bundle brings along. The
    // slide and its .rels are refused although the bundle holds them, because the presentation
    // keeps both with their own content types. Two overrides that differ only in case name the
    // same part, and then both are blamed, in the order given.
    const std::vector<Case> cases = {
        {{{"ppt/media/image7.png", "image/png"}},
         str(prefix.arg("ppt/media/image7.png", "is not '/' followed by a canonical package path")),
         {"ppt/media/image7.png"}},
        {{{"/docProps/app.xml", "t"}}, str(prefix.arg("/docProps/app.xml", "names a protected part")), {"/docProps/app.xml"}},
        {{{"/ppt/slides/slide3.xml", "t"}},
         str(prefix.arg("/ppt/slides/slide3.xml", "names the bundle's own slide part, which stays in the presentation "
                                                  "with its own content type")),
         {"/ppt/slides/slide3.xml"}},
        {{{"/ppt/slides/_rels/slide3.xml.rels", "t"}},
         str(prefix.arg("/ppt/slides/_rels/slide3.xml.rels",
                        "names the bundle's own slide .rels, which stays in the presentation (layout-only) with its "
                        "own content type")),
         {"/ppt/slides/_rels/slide3.xml.rels"}},
        {{{"/ppt/media/other.png", "t"}}, str(prefix.arg("/ppt/media/other.png", "names no part the bundle holds")),
         {"/ppt/media/other.png"}},
        {{{"/ppt/media/image7.png", ""}}, str(prefix.arg("/ppt/media/image7.png", "has an empty content type")),
         {"/ppt/media/image7.png"}},
        {{{"/ppt/media/image7.png", "t"}, {"/ppt/media/IMAGE7.png", "t"}},
         str(prefix.arg("/ppt/media/IMAGE7.png", "names the same part as the override for /ppt/media/image7.png")),
         {"/ppt/media/image7.png", "/ppt/media/IMAGE7.png"}},
    };
    for (const Case& c : cases) {
        const auto [message, parts] = buildRefusal(slide3Parts(), c.overrides);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(parts, c.parts) << c.message;
    }
    // Two entries that are not twins of each other both answer to one override.
    PptxNamedParts split = slide3Parts();
    // The override %41.png has the keys %41.png and a.png. A.png shares a.png with it, and
    // %2541.png, which decodes once to %41.png, shares the other. The two entries have no key in
    // common, so the check for twin entries lets them pass and the clash appears only when the
    // override is matched.
    split.emplace_back("ppt/media/A.png", "1");
    split.emplace_back("ppt/media/%2541.png", "2");
    const auto [both, bothParts] = buildRefusal(split, {{"/ppt/media/%41.png", "t"}});
    EXPECT_EQ(both, str(prefix.arg("/ppt/media/%41.png",
                                   "names two of the bundle's parts (ppt/media/%2541.png and ppt/media/A.png), whose "
                                   "names each compare equal to it ignoring letter case and percent-encoding but not "
                                   "to each other, so the part it types cannot be chosen")));
    // The override comes first, then the entries in name order, where '%' sorts before 'A'.
    EXPECT_EQ(bothParts, (std::vector<std::string>{"/ppt/media/%41.png", "ppt/media/%2541.png", "ppt/media/A.png"}));
}

TEST(PptxSlideBundle, FileNamesGiveSlideNumbersWithin64Bits) {
    EXPECT_EQ(pptxSlideBundleFileName(12), "slide12.parts.enc");
    EXPECT_EQ(pptxSlideBundleNumber("slide12.parts.enc"), 12);
    EXPECT_EQ(pptxLegacySlideFragmentNumber("slide7.xml.enc"), 7);
    // The largest signed 64-bit number is still accepted. One more, ending in 808, must give no
    // number instead of wrapping round to a negative one.
    EXPECT_EQ(pptxSlideBundleNumber("slide9223372036854775807.parts.enc"), INT64_MAX);
    // Each number has just one accepted spelling: leading zeros, a capital S, slide 0 and anything
    // after the suffix are refused. Two different files can therefore not claim the same slide.
    for (const char* name : {"slide012.parts.enc", "Slide12.parts.enc", "slide0.parts.enc", "slide12.parts.enc.bak",
                             "slide99999999999999999999.parts.enc", "slide9223372036854775808.parts.enc",
                             "slide12.xml.enc"}) {
        EXPECT_FALSE(pptxSlideBundleNumber(name)) << name;
    }
    // The two readers do not accept each other's suffix, so a file name tells a bundle from a
    // legacy fragment without the file being opened.
    EXPECT_FALSE(pptxLegacySlideFragmentNumber("slide1.parts.enc"));
}

}  // namespace pptx_slide_bundle_tests
