/*
 * Writes and reads the zip that carries one sealed slide, and holds the rules both directions
 * apply. Building goes through checkPptxSlideBundleParts(), which refuses bad input and yields the
 * manifest, and only then writes the entries. Parsing unpacks the zip, takes the manifest out, and
 * then tests entries, manifest and the caller's expectations against each other. BundleChecks
 * holds the shared tests and the wording of their refusals. Names are compared in two ways, by
 * exact spelling and by the keys of pptxPartNameKeys(), under which names differing only in letter
 * case or percent-encoding meet.
 */
#include "powerpoint/pptx_slide_bundle.h"

#include "foundation/bounded_json.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "office/package_zip.h"
#include "powerpoint/pptx_archive.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "powerpoint/pptx_part_names.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <limits>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;

// The caps of a manifest's JSON.
constexpr JsonLimits kManifestLimits{16 * 1024 * 1024, 64, 1'000'000};

QString manifestText() {
    return kPptxSlideManifestName;
}

// Returns the exception instead of throwing it, so that the throw stays visible at each call site.
// It names no slide, because a manifest is read before its slide number has been compared with the
// expected one.
PptxDuziException manifestField(const QString& reason) {
    return malformedPptx(manifestText() + QStringLiteral(": ") + reason, {manifestText()});
}

// An integer member (a number with a fraction is not one); values beyond the
// signed 64-bit range are held at its ends.
std::optional<std::int64_t> integerOf(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    // An unsigned value above the signed maximum would turn negative if read directly as
    // std::int64_t. So 18446744073709551615 is held at 9223372036854775807, and as a formatVersion
    // it still compares as greater than 1.
    if (it->is_number_unsigned()) {
        const std::uint64_t value = it->get<std::uint64_t>();
        return value > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : std::int64_t(value);
    }
    return it->get<std::int64_t>();
}

QString fromJsonString(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

// Takes the list by value because it sorts it; the caller's order is untouched.
QString sortedListing(QStringList names, const QString& separator) {
    std::sort(names.begin(), names.end());
    return names.join(separator);
}

// The tests shared by the writer and the reader, for one slide of one deck. It keeps references to
// the slide list and the slide part, so both must outlive it; its two users build it on the stack
// from their own parameters. Each test throws on the first problem it meets.
class BundleChecks {
public:
    BundleChecks(const QStringList& allSlideParts, std::int64_t slide, const QString& slidePart)
        : allSlideParts_(allSlideParts), slide_(slide), slidePart_(slidePart) {}

    PptxDuziException refusal(const QString& rest, const QStringList& parts) const {
        // A rest that starts with a colon is joined without a space: ": its slide part ..." gives
        // "The bundle for slide 3: its slide part ...", while "holds ..." gives "The bundle for
        // slide 3 holds ...".
        const QString separator = rest.startsWith(QLatin1Char(':')) ? QString() : QStringLiteral(" ");
        return malformedPptx(QStringLiteral("The bundle for slide %1").arg(slide_) + separator + rest, parts);
    }

    // F
    void requireListedSlide(const QString& routine) const {
        // The comparison is by exact spelling, as isProtectedPptxPart() also exempts the bundle's
        // own slide by exact spelling. This refusal reports a wrong call, not a bad bundle, so it
        // does not use refusal().
        if (!allSlideParts_.contains(slidePart_)) {
            throw malformedPptx(QStringLiteral("%1 was called for %2, which allSlideParts {%3} does not hold as "
                                               "spelled; this is a caller bug: allSlideParts lists every slide of "
                                               "the deck, the bundle's own included")
                                    .arg(routine, slidePart_, sortedListing(allSlideParts_, QStringLiteral(", "))),
                                {slidePart_});
        }
    }

    // E
    void checkEntryPath(const QString& name) const {
        // The protected test comes first, so a name that fails both tests is reported as
        // protected.
        if (isProtectedPptxPart(name, allSlideParts_, slidePart_)) {
            throw refusal(QStringLiteral("holds %1, which is a protected part").arg(name), {name});
        }
        if (!isCanonicalPptxPackagePath(name)) {
            throw refusal(QStringLiteral("holds %1, which is not a canonical package path").arg(name), {name});
        }
    }

    // G
    void refuseTwins(const QStringList& names) const {
        // Maps each comparison key to the first name that had it. For "ppt/media/A.png" and then
        // "ppt/media/a.png", the second name finds their common key owned by the first and is
        // refused.
        QHash<QString, QString> owners;
        for (const QString& name : names) {
            for (const QString& key : pptxPartNameKeys(name)) {
                const auto owner = owners.constFind(key);
                // A name may meet a key that it owns itself; only a different spelling is a clash.
                if (owner != owners.constEnd() && *owner != name) {
                    QStringList pair{*owner, name};
                    // Sorted so that the message does not depend on the order of the entries.
                    std::sort(pair.begin(), pair.end());
                    throw refusal(QStringLiteral("holds two entries whose names differ only in letter case or "
                                                 "percent-encoding (%1 and %2); part names compare equal under both, "
                                                 "so neither can be chosen")
                                      .arg(quotedInput(pair[0]), quotedInput(pair[1])),
                                  pair);
                }
                if (owner == owners.constEnd()) {
                    owners.insert(key, name);
                }
            }
        }
    }

    // H
    void requireSlideEntries(const QSet<QString>& names) const {
        for (const QString& name : {slidePart_, pptxRelsPartOf(slidePart_)}) {
            if (!names.contains(name)) {
                throw refusal(QStringLiteral("does not hold %1").arg(name), {name});
            }
        }
    }

    // D
    std::vector<std::pair<QString, PptxContentTypeOverride>> checkOverrides(
        const QList<PptxContentTypeOverride>& overrides, const QStringList& entryNames) const {
        // Looks up entries by comparison key, since an override may spell a part differently from
        // the entry it types. The result pairs each override with the entry's own spelling, in the
        // order of the overrides. Both callers run refuseTwins() first, so no two entries share a
        // key here.
        QHash<QString, QStringList> byKey;
        for (const QString& name : entryNames) {
            for (const QString& key : pptxPartNameKeys(name)) {
                QStringList& owners = byKey[key];
                if (!owners.contains(name)) {
                    owners.append(name);
                }
            }
        }
        const QStringList slideKeys = pptxPartNameKeys(slidePart_);
        const QStringList slideRelsKeys = pptxPartNameKeys(pptxRelsPartOf(slidePart_));
        auto meets = [](const QStringList& a, const QStringList& b) {
            return std::any_of(a.begin(), a.end(), [&](const QString& key) { return b.contains(key); });
        };
        std::vector<std::pair<QString, PptxContentTypeOverride>> result;
        QHash<QString, QString> typedBy;   // entry -> partName of its override
        QHash<QString, QString> keyTaken;  // folded key -> partName
        for (const PptxContentTypeOverride& item : overrides) {
            const QString& p = item.partName;
            // For a partName without a leading slash packagePath() gives "", so the next test
            // covers a missing slash as well as a bad path, as long as an empty path does not
            // count as canonical.
            const QString q = item.packagePath();
            auto refuse = [&](const QString& reason, const QStringList& parts) {
                return refusal(QStringLiteral("has a content-type override for %1, which %2").arg(p, reason), parts);
            };
            if (!isCanonicalPptxPackagePath(q)) {
                throw refuse(QStringLiteral("is not '/' followed by a canonical package path"), {p});
            }
            if (isProtectedPptxPart(q, allSlideParts_, slidePart_)) {
                throw refuse(QStringLiteral("names a protected part"), {p});
            }
            const QStringList keys = pptxPartNameKeys(q);
            // isProtectedPptxPart() lets the exact names of the bundle's own slide and its .rels
            // through, because they must be entries. An override for either would therefore get
            // past the test above and match an entry, so both are refused here and below.
            if (meets(keys, slideKeys)) {
                throw refuse(QStringLiteral("names the bundle's own slide part, which stays in the presentation with "
                                            "its own content type"),
                             {p});
            }
            if (meets(keys, slideRelsKeys)) {
                throw refuse(QStringLiteral("names the bundle's own slide .rels, which stays in the presentation "
                                            "(layout-only) with its own content type"),
                             {p});
            }
            // Entry and override may meet under more than one key, so each entry is collected
            // once.
            QStringList matches;
            for (const QString& key : keys) {
                for (const QString& name : byKey.value(key)) {
                    if (!matches.contains(name)) {
                        matches.append(name);
                    }
                }
            }
            if (matches.isEmpty()) {
                throw refuse(QStringLiteral("names no part the bundle holds"), {p});
            }
            // This can happen because a name can have several keys. If the override has keys k1
            // and k2, entry A only k1 and entry B only k2, both match the override although A and
            // B share no key and passed refuseTwins().
            if (matches.size() > 1) {
                std::sort(matches.begin(), matches.end());
                throw refuse(QStringLiteral("names two of the bundle's parts (%1), whose names each compare equal to "
                                            "it ignoring letter case and percent-encoding but not to each other, so "
                                            "the part it types cannot be chosen")
                                 .arg(matches.join(QStringLiteral(" and "))),
                             QStringList{p} + matches);
            }
            if (item.contentType.isEmpty()) {
                throw refuse(QStringLiteral("has an empty content type"), {p});
            }
            const QString& entry = matches.first();
            // Two overrides that resolve to one entry, by the same spelling or by two that compare
            // equal, would leave its content type ambiguous.
            if (typedBy.contains(entry)) {
                const QString earlier = typedBy.value(entry);
                throw refuse(QStringLiteral("names the same part as the override for %1").arg(earlier), {earlier, p});
            }
            // Catches overrides that match different entries yet share a key. With keys {k1, k2}
            // for the first and {k2, k3} for the second, entry A holding k1 and entry B holding
            // k3, each finds one entry, but k2 is already taken when the second arrives.
            for (const QString& key : keys) {
                if (keyTaken.contains(key)) {
                    const QString earlier = keyTaken.value(key);
                    throw refuse(QStringLiteral("compares equal to the override for %1 ignoring letter case and "
                                                "percent-encoding, though the two name different parts, so "
                                                "[Content_Types].xml could not tell them apart")
                                     .arg(earlier),
                                 {earlier, p});
                }
            }
            // Recorded only after every test has passed, so an override is never compared with its
            // own keys.
            result.emplace_back(entry, item);
            typedBy.insert(entry, p);
            for (const QString& key : keys) {
                keyTaken.insert(key, p);
            }
        }
        return result;
    }

private:
    const QStringList& allSlideParts_;
    std::int64_t slide_;
    const QString& slidePart_;
};

// The pattern needs one capture group, the digits. Digits beyond the signed 64-bit range, such as
// 9223372036854775808, make toLongLong() fail, and the name then counts as no slide at all.
std::optional<std::int64_t> slideNumber(const QRegularExpression& pattern, const QString& name) {
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const qlonglong value = match.captured(1).toLongLong(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return std::int64_t(value);
}

}  // namespace

QString PptxContentTypeOverride::packagePath() const {
    return partName.startsWith(QLatin1Char('/')) ? partName.mid(1) : QString();
}

nlohmann::ordered_json PptxContentTypeOverride::toJson() const {
    Json value = Json::object();
    value["partName"] = partName.toStdString();
    value["contentType"] = contentType.toStdString();
    return value;
}

PptxContentTypeOverride PptxContentTypeOverride::fromJson(const nlohmann::ordered_json& value) {
    // Each contains() has to come before the operator[] on the same name: on a const JSON object,
    // reading a missing member that way is undefined. Further members are ignored.
    if (!value.is_object() || !value.contains("partName") || !value["partName"].is_string() ||
        !value.contains("contentType") || !value["contentType"].is_string()) {
        throw manifestField(
            QStringLiteral("a contentTypeOverrides entry is not an object with string partName and contentType"));
    }
    return {fromJsonString(value["partName"]), fromJsonString(value["contentType"])};
}

QString PptxContentTypeOverride::toString() const {
    return QStringLiteral("PptxContentTypeOverride(%1, %2)").arg(partName, contentType);
}

nlohmann::ordered_json PptxSlideManifest::toJson() const {
    // An ordered_json object keeps the order of insertion, so the assignments below fix the order
    // of the members in the written manifest.
    Json value = Json::object();
    value["formatVersion"] = formatVersion;
    value["slide"] = slide;
    value["slidePart"] = slidePart.toStdString();
    Json partList = Json::array();
    for (const QString& part : parts) {
        partList.push_back(part.toStdString());
    }
    value["parts"] = std::move(partList);
    Json overrideList = Json::array();
    for (const PptxContentTypeOverride& item : contentTypeOverrides) {
        overrideList.push_back(item.toJson());
    }
    value["contentTypeOverrides"] = std::move(overrideList);
    return value;
}

PptxSlideManifest PptxSlideManifest::fromJson(const nlohmann::ordered_json& value) {
    if (!value.is_object()) {
        throw manifestField(QStringLiteral("the manifest is not a JSON object"));
    }
    PptxSlideManifest manifest;
    // The version is judged before the other members are looked at, so a bundle of a later format
    // that has changed them gets the advice to update and not a complaint about a missing field.
    const std::optional<std::int64_t> version = integerOf(value, "formatVersion");
    if (!version) {
        throw manifestField(QStringLiteral("formatVersion is missing or not an integer"));
    }
    if (*version > 1) {
        // The message prints the number as the JSON holds it, because the value from integerOf()
        // may have been held at the 64-bit maximum.
        throw malformedPptx(QStringLiteral("This slide was sealed by a newer Tressel app (bundle format %1); update "
                                           "Tressel to open it")
                                .arg(QString::fromStdString(value["formatVersion"].dump())),
                            {manifestText()});
    }
    // Versions above 1 are already refused, so this catches zero and negative numbers.
    if (*version != 1) {
        throw manifestField(QStringLiteral("formatVersion %1 is not a known format").arg(*version));
    }
    manifest.formatVersion = *version;
    const std::optional<std::int64_t> slide = integerOf(value, "slide");
    if (!slide) {
        throw manifestField(QStringLiteral("slide is missing or not an integer"));
    }
    manifest.slide = *slide;
    if (!value.contains("slidePart") || !value["slidePart"].is_string()) {
        throw manifestField(QStringLiteral("slidePart is missing or not a string"));
    }
    manifest.slidePart = fromJsonString(value["slidePart"]);
    // The members are all tested before one is converted, because get<std::string>() in
    // fromJsonString() throws the JSON library's own exception for a member that is not a string.
    const bool partsOk = value.contains("parts") && value["parts"].is_array() &&
                         std::all_of(value["parts"].begin(), value["parts"].end(),
                                     [](const Json& member) { return member.is_string(); });
    if (!partsOk) {
        throw manifestField(QStringLiteral("parts is missing or not a list of strings"));
    }
    for (const Json& member : value["parts"]) {
        manifest.parts.append(fromJsonString(member));
    }
    if (!value.contains("contentTypeOverrides") || !value["contentTypeOverrides"].is_array()) {
        throw manifestField(QStringLiteral("contentTypeOverrides is missing or not a list"));
    }
    for (const Json& member : value["contentTypeOverrides"]) {
        manifest.contentTypeOverrides.append(PptxContentTypeOverride::fromJson(member));
    }
    return manifest;
}

// True for a part that a bundle may not carry: the package's own bookkeeping, and any other slide
// or its .rels. With slides 1 and 2 in the deck and slide 2 as the bundle's own,
// "ppt/slides/slide1.xml" is protected, while "ppt/slides/slide2.xml" and "ppt/media/image1.png"
// are not.
bool isProtectedPptxPart(const QString& name, const QStringList& allSlideParts, const QString& slidePart) {
    const QStringList keys = pptxPartNameKeys(name);
    for (const QString& key : keys) {
        // The literals are in lower case because they are compared with folded keys;
        // "[Content_Types].xml" with its capitals would not match. This loop runs before the
        // exemption below, so no value of slidePart can release these parts.
        if (key == QLatin1String("[content_types].xml") || key == QLatin1String("_rels/.rels") ||
            key == QLatin1String("ppt/presentation.xml") || key == QLatin1String("ppt/_rels/presentation.xml.rels") ||
            key.startsWith(QLatin1String("docprops/"))) {
            return true;
        }
    }
    // Only the exact spelling is exempt. "ppt/slides/Slide2.xml" in the bundle of
    // "ppt/slides/slide2.xml" goes on to the loop, where it shares a key with the listed slide and
    // is protected.
    if (name == slidePart || name == pptxRelsPartOf(slidePart)) {
        return false;
    }
    for (const QString& slide : allSlideParts) {
        for (const QString& other : {slide, pptxRelsPartOf(slide)}) {
            const QStringList otherKeys = pptxPartNameKeys(other);
            for (const QString& key : keys) {
                if (otherKeys.contains(key)) {
                    return true;
                }
            }
        }
    }
    return false;
}

QString pptxSlideBundleFileName(std::int64_t slide) {
    return QStringLiteral("slide%1.parts.enc").arg(slide);
}

std::optional<std::int64_t> pptxSlideBundleNumber(const QString& fileName) {
    // The pattern is anchored to the whole name and admits no leading zero, so "slide12.parts.enc"
    // gives 12 while "slide012.parts.enc" and "slide0.parts.enc" give nothing. Each number thus
    // has one file name, the one pptxSlideBundleFileName() makes.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("slide([1-9][0-9]*)\\.parts\\.enc")));
    return slideNumber(pattern, fileName);
}

std::optional<std::int64_t> pptxLegacySlideFragmentNumber(const QString& fileName) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("slide([1-9][0-9]*)\\.xml\\.enc")));
    return slideNumber(pattern, fileName);
}

PptxSlideManifest checkPptxSlideBundleParts(const QStringList& allSlideParts,
                                            const QList<PptxContentTypeOverride>& overrides,
                                            const PptxNamedParts& parts, std::int64_t slide,
                                            const QString& slidePart) {
    const BundleChecks checks(allSlideParts, slide, slidePart);
    // Tested before anything else, since the later tests derive the .rels name and the comparison
    // keys from this path.
    if (!isCanonicalPptxPackagePath(slidePart)) {
        throw checks.refusal(QStringLiteral(": its slide part %1 is not a canonical package path").arg(slidePart),
                             {slidePart});
    }
    checks.requireListedSlide(QStringLiteral("buildPptxSlideBundle"));
    QStringList names;
    QSet<QString> nameSet;
    for (const auto& [name, bytes] : parts) {
        checks.checkEntryPath(name);
        // Compared by key, so a spelling such as "TR_Slide_Manifest.json" is refused too. The
        // reader reaches the same rule by adding the manifest's name to its twin test.
        if (pptxPartNameKeys(name).contains(QStringLiteral("tr_slide_manifest.json"))) {
            throw checks.refusal(QStringLiteral("would hold %1, which is the name of its manifest").arg(name), {name});
        }
        names.append(name);
        nameSet.insert(name);
    }
    // Must come before checkOverrides(), which relies on entries that do not compare equal to each
    // other.
    checks.refuseTwins(names);
    checks.requireSlideEntries(nameSet);
    // Called for its refusals only. The manifest stores the overrides as given, and the reader
    // works out the matching entries again.
    checks.checkOverrides(overrides, names);
    PptxSlideManifest manifest;
    manifest.slide = slide;
    manifest.slidePart = slidePart;
    // The slide part has its own field, so the list leaves it out, but its .rels is listed.
    // Entries slide3.xml, its .rels and image7.png give a list of the last two. The reader insists
    // on exactly this set.
    for (const QString& name : names) {
        if (name != slidePart) {
            manifest.parts.append(name);
        }
    }
    std::sort(manifest.parts.begin(), manifest.parts.end());
    manifest.contentTypeOverrides = overrides;
    return manifest;
}

QByteArray buildPptxSlideBundle(const QStringList& allSlideParts, const QList<PptxContentTypeOverride>& overrides,
                                const PptxNamedParts& parts, std::int64_t slide, const QString& slidePart) {
    const PptxSlideManifest manifest = checkPptxSlideBundleParts(allSlideParts, overrides, parts, slide, slidePart);
    std::vector<ZipWriteEntry> entries;
    entries.reserve(parts.size() + 1);
    const std::string json = manifest.toJson().dump();
    // The manifest is the first entry, but the reader finds it by name and does not depend on its
    // place.
    entries.push_back(pptxZipEntry(kPptxSlideManifestName, QByteArray(json.data(), qsizetype(json.size()))));
    // Sorts pointers, so the caller's list keeps its order and the bytes are not moved around.
    // With the entries in name order, the order in which the caller passed the parts does not show
    // in the zip.
    std::vector<const std::pair<QString, QByteArray>*> sorted;
    for (const auto& part : parts) {
        sorted.push_back(&part);
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* part : sorted) {
        entries.push_back(pptxZipEntry(part->first, part->second));
    }
    QByteArray bytes = writeZipEntries(entries);
    // Even a zip without entries has an end record, so an empty result can only mean that writing
    // failed.
    if (bytes.isEmpty()) {
        throw malformedPptx(QStringLiteral("The bundle for slide %1 could not be written").arg(slide));
    }
    return bytes;
}

PptxSlideBundle parsePptxSlideBundle(const QByteArray& bytes, const QStringList& allSlideParts, std::int64_t slide,
                                     const QString& slidePart) {
    const BundleChecks checks(allSlideParts, slide, slidePart);
    checks.requireListedSlide(QStringLiteral("parsePptxSlideBundle"));

    PptxNamedParts entries;
    // Maps an entry name to its index in entries. The indices hold only until the manifest is
    // erased below.
    QHash<QString, qsizetype> positions;
    std::optional<QString> folderOrLink;
    // Opening and reading are both inside the try, so a damaged entry ends in the same refusal as
    // a damaged zip. The details go to the log only.
    try {
        const PptxArchive archive = PptxArchive::open(bytes);
        for (const PptxEntry& entry : archive.entries()) {
            // The first folder or link is remembered and refused only after the manifest has been
            // read, so a missing manifest or a newer format is reported in preference to it.
            if (entry.kind != ZipEntryInfo::Kind::File || entry.isFolder()) {
                if (!folderOrLink) {
                    folderOrLink = entry.name;
                }
                continue;
            }
            QByteArray content = archive.read(entry);
            // When a name occurs again, its later bytes replace the earlier ones in the earlier
            // place, so entries holds each name once.
            const auto at = positions.constFind(entry.name);
            if (at != positions.constEnd()) {
                entries[size_t(*at)].second = std::move(content);
            } else {
                positions.insert(entry.name, qsizetype(entries.size()));
                entries.emplace_back(entry.name, std::move(content));
            }
        }
    } catch (const ZipArchiveError& e) {
        log().w(QStringLiteral("The bundle for slide %1 is not a readable zip").arg(slide), e);
        throw checks.refusal(QStringLiteral("is not a readable zip"), {});
    }

    const auto manifestAt = positions.constFind(kPptxSlideManifestName);
    if (manifestAt == positions.constEnd()) {
        throw checks.refusal(QStringLiteral("has no tr_slide_manifest.json"), {kPptxSlideManifestName});
    }
    // This has to be a copy: the erase below moves the following entries down, and a reference
    // would then show another entry's bytes. After it, positions is out of date, with an entry
    // that was at 1 behind a manifest at 0 now at 0, so the code below works from names and
    // nameSet.
    const QByteArray manifestBytes = entries[size_t(*manifestAt)].second;
    entries.erase(entries.begin() + *manifestAt);

    Json json;
    {
        auto notJson = [&](const QString& why) {
            return checks.refusal(QStringLiteral(": its tr_slide_manifest.json is not JSON (%1)").arg(why),
                                  {kPptxSlideManifestName});
        };
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        // The result of decode() is lazy; converting it to QString is what runs the decoder and
        // lets hasError() report. The text itself is not used again, as the JSON is parsed from
        // the bytes. Stateless makes a sequence cut off at the end an error, where the decoder
        // would otherwise keep it for a next call.
        const QString text = decoder.decode(manifestBytes);
        if (decoder.hasError()) {
            throw notJson(QStringLiteral("it is not valid UTF-8"));
        }
        try {
            json = requireBoundedJson(manifestBytes, kManifestLimits);
        } catch (const BoundedJsonError& e) {
            throw notJson(QString::fromUtf8(e.what()));
        }
    }
    const PptxSlideManifest manifest = PptxSlideManifest::fromJson(json);
    if (folderOrLink) {
        throw checks.refusal(QStringLiteral("holds %1, which is a directory or link entry, not a part").arg(*folderOrLink),
                             {*folderOrLink});
    }
    QStringList names;
    QSet<QString> nameSet;
    for (const auto& [name, content] : entries) {
        checks.checkEntryPath(name);
        names.append(name);
        nameSet.insert(name);
    }
    // The manifest is no longer among the entries, so its name is added back here to catch an
    // entry that differs from it only in letter case or percent-encoding.
    checks.refuseTwins(names + QStringList{kPptxSlideManifestName});
    // The bundle has to be for the slide the caller asked for, in number and in part name. Without
    // these two tests, a well-formed bundle of another slide would be judged by the wrong
    // expectations.
    if (manifest.slide != slide) {
        throw checks.refusal(QStringLiteral("says it is for slide %1").arg(manifest.slide), {kPptxSlideManifestName});
    }
    if (manifest.slidePart != slidePart) {
        throw checks.refusal(
            QStringLiteral("is for %1, but slide %2 is %3").arg(manifest.slidePart).arg(slide).arg(slidePart),
            {manifest.slidePart});
    }
    for (const QString& p : manifest.parts) {
        if (!isCanonicalPptxPackagePath(p)) {
            throw checks.refusal(
                QStringLiteral("lists %1 among its manifest's parts, which is not a canonical package path").arg(p),
                {p});
        }
        if (isProtectedPptxPart(p, allSlideParts, slidePart)) {
            throw checks.refusal(QStringLiteral("lists %1 among its manifest's parts, which is a protected part").arg(p),
                                 {p});
        }
    }
    PptxSlideBundle bundle;
    // The names no longer include the manifest, so an override for it is refused as naming no part
    // of the bundle.
    bundle.overrides = checks.checkOverrides(manifest.contentTypeOverrides, names);
    checks.requireSlideEntries(nameSet);
    // This loop and the next together require the manifest's list to equal the entries without the
    // slide part. With entries slide3.xml, its .rels and image7.png, listing chart1.xml as well
    // fails in this loop, and leaving out image7.png fails in the next.
    QSet<QString> listed;
    for (const QString& p : manifest.parts) {
        if (listed.contains(p)) {
            throw checks.refusal(QStringLiteral("lists %1 twice among its manifest's parts").arg(p), {p});
        }
        listed.insert(p);
        if (p == slidePart || !nameSet.contains(p)) {
            throw checks.refusal(QStringLiteral("lists %1 among its manifest's parts, which must name exactly its "
                                                "entries other than the slide part")
                                     .arg(p),
                                 {p});
        }
    }
    for (const QString& name : names) {
        if (name != slidePart && !listed.contains(name)) {
            throw checks.refusal(QStringLiteral("holds %1, which its manifest does not list").arg(name), {name});
        }
    }
    // Moved only after the last test, so a caller gets either a fully checked bundle or an
    // exception.
    bundle.parts = std::move(entries);
    return bundle;
}

}  // namespace tressel
