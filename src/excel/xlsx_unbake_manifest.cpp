/*
 * Reads a package's tr_manifest.json, flattens its field list into one list of fragments and
 * compares that list with the names in the encrypted_columns folder. The steps build on each
 * other: the manifest returned by readManifest goes to fragmentsOf, and the fragments it returns
 * go to checkFragmentInventory. Each step throws a refusal at the first thing it cannot accept,
 * except the inventory, which gathers its findings into one refusal. Fragments are compared by
 * name only here; their contents are not read.
 */
#include "excel/xlsx_unbake_internal.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_manifest_members.h"
#include "excel/xlsx_package_limits.h"
#include "excel/xlsx_redaction.h"
#include "excel/xlsx_sheet_windows.h"
#include "excel/xlsx_work.h"
#include "excel/xlsx_workbook.h"
#include "excel/xlsx_written_xml.h"
#include "excel/xlsx_xml_part.h"
#include "foundation/bounded_json.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"
#include "office/package_zip.h"
#include "office/xml_screen.h"
#include "office/xml_walk.h"
#include "sealing/guarded_worker.h"
#include "sealing/sealed_members.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tressel::xlsx_unbake {

// Returns the refusal instead of throwing it, so callers write `throw cannotOpen(...)` and the
// compiler still sees where control ends.
XlsxDuziException cannotOpen(const QString& detail) {
    return xlsxRefusal(xlsx::cannotOpen, {detail});
}

namespace {

// A string is given without its JSON quotes, anything else as JSON text: "3" and 3 both come out
// as 3, and [1] as [1].
QString jsonText(const nlohmann::ordered_json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    return QString::fromStdString(value.dump());
}

}  // namespace

// Only formatVersion and fields are kept from the manifest. The version is checked here; the shape
// of fields is left to fragmentsOf, so a manifest returned from here may still lack a usable field
// list.
nlohmann::ordered_json readManifest(PackageMembers& package) {
    // Read a chunk at a time: only the members the unbake reads are built,
    // the text is checked whole as it passes (xlsx_manifest_members.h).
    const xlsx_package::OpenerLimits limits = xlsx_package::openerLimits();
    const qint64 cap = limits.manifestBytes;
    const QString relative = QStringLiteral("tr_manifest.json");
    StreamedMembers streamed;
    package.readInChunks(relative, cap, [&](const PackageMembers::ChunkedRead& read) {
        // The value limit follows from the byte cap: a cap of 4000 bytes would allow 1000 values.
        streamed = readJsonMembers(
            read, JsonLimits{.maxBytes = size_t(cap), .maxValues = size_t(cap) / 4},
            StreamedMembersLimits{.textBytes = size_t(limits.manifestTextBytes),
                                  .keptBytes = size_t(limits.manifestKeptBytes)},
            {"formatVersion", "fields"});
    });
    // Every case but `none` throws, so the members are dereferenced below only after a read that
    // succeeded.
    switch (streamed.failure) {
    case StreamedMembersFailure::none:
        break;
    case StreamedMembersFailure::notUtf8:
        throw cannotOpen(QStringLiteral("tr_manifest.json is not valid UTF-8 text"));
    case StreamedMembersFailure::tooLarge:
        throw cannotOpen(QStringLiteral("the file's %1 is larger than the %2 Tressel reads of it")
                             .arg(relative, readableSize(cap)));
    case StreamedMembersFailure::textTooLong:
        throw cannotOpen(QStringLiteral("tr_manifest.json holds a text longer than the %1 Tressel reads of one")
                             .arg(readableSize(limits.manifestTextBytes)));
    case StreamedMembersFailure::keptTooLarge:
        throw cannotOpen(QStringLiteral("tr_manifest.json lists more fragments than Tressel reads (its field list "
                                        "passes %1)")
                             .arg(readableSize(limits.manifestKeptBytes)));
    case StreamedMembersFailure::readFailed:
        throw cannotOpen(QStringLiteral("the file's %1 could not be read").arg(relative));
    case StreamedMembersFailure::notJson:
        throw cannotOpen(QStringLiteral("tr_manifest.json is not valid JSON"));
    }
    nlohmann::ordered_json manifest = std::move(*streamed.members);
    if (!manifest.is_object()) {
        throw cannotOpen(QStringLiteral("tr_manifest.json is not a JSON object"));
    }
    const auto version = manifest.find("formatVersion");
    // An explicit null counts as absent, so it gets this message and not the one about an unknown
    // format.
    if (version == manifest.end() || version->is_null()) {
        throw cannotOpen(QStringLiteral("tr_manifest.json has no formatVersion"));
    }
    // Compared as a double, so 1 and 1.0 are both accepted, while 1.5 and the string "1" are
    // refused.
    const bool known = version->is_number() && (version->get<double>() == 1.0 || version->get<double>() == 2.0);
    if (!known) {
        throw cannotOpen(QStringLiteral("this file was written in package format \"%1\", which this version of "
                                        "Tressel cannot open \u2014 update Tressel and try again")
                             .arg(jsonText(*version)));
    }
    return manifest;
}

// Flattens the lists in manifest order. Each result carries its field, fragment name, sheet name
// and the number of the field it came from. One bad entry refuses the whole manifest.
std::vector<ManifestFragment> fragmentsOf(const nlohmann::ordered_json& manifest) {
    const auto fields = manifest.find("fields");
    if (fields == manifest.end() || !fields->is_object()) {
        throw cannotOpen(QStringLiteral("tr_manifest.json has no field list"));
    }
    // The pattern must match the whole name, so no slash and no second dot gets through:
    // "col_1.xml" passes, "a/col_1.xml" and "../x.xml" do not. The inventory later appends a
    // suffix to these names and looks for them directly in one folder.
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_]+\\.xml")));
    std::vector<ManifestFragment> fragments;
    // Shared by all fields, so a fragment named under two different fields is refused just as one
    // repeated within a field.
    QSet<QString> seen;
    // Counts fields, not fragments. With lists of two, zero and one entries the groups are 0, 0
    // and 2: an empty list still uses up its number.
    quint64 group = 0;
    for (const auto& [key, list] : fields->items()) {
        const QString field = QString::fromStdString(key);
        if (!list.is_array()) {
            throw cannotOpen(QStringLiteral("the \"%1\" entry in tr_manifest.json is not a list").arg(field));
        }
        for (const nlohmann::ordered_json& entry : list) {
            // The order matters: `entry` is const, and looking up an absent key with [] on a const
            // JSON object is undefined, so `contains` has to come first.
            const bool complete = entry.is_object() && entry.contains("fragment") && entry["fragment"].is_string() &&
                                  entry.contains("sheet") && entry["sheet"].is_string();
            if (!complete) {
                throw cannotOpen(
                    QStringLiteral("the \"%1\" entry in tr_manifest.json is missing its fragment or sheet name").arg(field));
            }
            const QString fragment = QString::fromStdString(entry["fragment"].get<std::string>());
            if (!shape.match(fragment).hasMatch()) {
                throw cannotOpen(QStringLiteral("tr_manifest.json names a fragment \"%1\", which is not a shape Tressel "
                                                "writes")
                                     .arg(fragment));
            }
            if (seen.contains(fragment)) {
                throw cannotOpen(QStringLiteral("tr_manifest.json names the fragment \"%1\" more than once").arg(fragment));
            }
            seen.insert(fragment);
            fragments.push_back({field, fragment, QString::fromStdString(entry["sheet"].get<std::string>()), group});
        }
        ++group;
    }
    return fragments;
}

// Checks both ways: every fragment of the manifest must be present, and everything present must be
// in the manifest. With no fragments, an absent or empty folder passes.
void checkFragmentInventory(const std::vector<ManifestFragment>& fragments, PackageMembers& package) {
    QStringList expected;
    for (const ManifestFragment& fragment : fragments) {
        // The manifest names the fragment without its stored suffix: "col_1.xml" is looked for as
        // "col_1.xml.enc".
        expected.append(fragment.fragment + QStringLiteral(".enc"));
    }
    const PackageMembers::Listing listing = package.list(QStringLiteral("encrypted_columns"));
    QSet<QString> present;
    QStringList extras;
    // A link in place of the folder is refused at once, before any entry is compared.
    if (listing.isLink) {
        throw xlsxRefusal(xlsx::cannotOpen, {QStringLiteral("the file carries a link \"encrypted_columns\" where "
                                                            "column data belongs")});
    }
    const QSet<QString> wanted(expected.begin(), expected.end());
    for (const PackageMembers::Listing::Entry& entry : listing.entries) {
        // A link is not added to `present`, so one bearing an expected name is reported twice: as
        // a link and as a missing member.
        if (entry.isLink) {
            extras.append(QStringLiteral("the file carries a link \"%1\" where column data belongs").arg(entry.name));
            continue;
        }
        present.insert(entry.name);
        if (!wanted.contains(entry.name)) {
            extras.append(QStringLiteral("the file carries column data \"%1\" that tr_manifest.json does not "
                                         "account for")
                              .arg(entry.name));
        }
    }
    QStringList problems;
    // Walks the list and not the set, so missing members are reported in manifest order; the
    // extras follow in listing order.
    for (const QString& name : expected) {
        if (!present.contains(name)) {
            problems.append(QStringLiteral("the file is missing its encrypted_columns/") + name);
        }
    }
    problems.append(extras);
    if (!problems.isEmpty()) {
        throw xlsxRefusal(xlsx::cannotOpen, problems);
    }
}

}  // namespace tressel::xlsx_unbake
