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

namespace {

QStringList splitList(const char* text) {
    QStringList pieces;
    for (const QString& piece : fromXml(text).split(QLatin1Char(','))) {
        if (!piece.isEmpty()) {
            pieces.append(piece);
        }
    }
    return pieces;
}

}  // namespace

// Parses an opened fragment's plaintext whole: its tree, and the bytes of
// each element below the root when it is as pugixml writes it.
void parseFragment(OpenedFragment& opened) {
    try {
        opened.document = parseXlsxPart(*opened.plaintext);
    } catch (const XlsxPartError&) {
        return;
    }
    if (const std::optional<std::string_view> text = writtenAsParsed(*opened.document, *opened.plaintext)) {
        for (pugi::xml_node child = opened.document->document_element().first_child(); child;
             child = child.next_sibling()) {
            if (child.type() == pugi::node_element) {
                opened.written.push_back(writtenElement(child, *text));
            }
        }
    }
}

namespace {

// Reads a fragment, tries the keys in order and, with `parse`, parses what
// opens; what goes wrong is kept for the moment the fragment's turn comes.
void openFragment(OpenedFragment& opened, const Decrypter& decrypter, const ManifestFragment& fragment,
                  SealedMembers& members, PackageMembers& package, bool parse) {
    {
        // The fragment is decrypted over its sealed bytes, and what is left
        // of them goes before the plaintext is parsed: a fragment can take
        // hundreds of MiB.
        QByteArray sealed =
            package.read(xlsxFragmentPath(fragment.fragment), xlsx_package::openerLimits().memberBytes);
        const QString part = xlsxFragmentPath(fragment.fragment);
        const QString what =
            QStringLiteral("the \"%1\" column data on sheet \"%2\"").arg(fragment.field, fragment.sheet);
        SealedMembers::Opening opening = members.openInPlace(decrypter, sealed, fragment.group, part, what);
        opened.plaintext = std::move(opening.plaintext);
        if (!opened.plaintext) {
            // Opened by the key of another column (Moved): the ledger names
            // what was moved once every fragment is told.
            if (opening.how != SealedMembers::Shut::Moved) {
                members.shut(part, what, sealed, fragment.group);
            }
            return;
        }
    }
    if (parse) {
        parseFragment(opened);
    }
}

}  // namespace

OpenedFragment openFragment(const Decrypter& decrypter, const ManifestFragment& fragment, SealedMembers& members,
                            PackageMembers& package, bool parse) {
    OpenedFragment opened;
    try {
        openFragment(opened, decrypter, fragment, members, package, parse);
    } catch (...) {
        opened = OpenedFragment();
        opened.failure = std::current_exception();
    }
    return opened;
}

namespace {

// Puts a fragment's cells back in a sheet's stand-ins: its root checked
// first, then each node below it in order.
class FragmentSplicer {
public:
    FragmentSplicer(const ManifestFragment& fragment, StandIns& standIns)
        : fragment_(fragment),
          standIns_(standIns),
          column_(QStringLiteral("the \"%1\" column data on sheet \"%2\"").arg(fragment.field, fragment.sheet)) {}

    const QString& column() const { return column_; }

    void root(pugi::xml_node root) {
        if (localNameOf(root) != "trFragment") {
            throw cannotOpen(column_ + QStringLiteral(" is not column data"));
        }
        QSet<QString> names;
        for (pugi::xml_attribute attribute : root.attributes()) {
            names.insert(fromXml(attribute.name()));
        }
        const QSet<QString> required = {QStringLiteral("sheet"), QStringLiteral("col"), QStringLiteral("field")};
        QSet<QString> allowed = required;
        allowed.insert(QStringLiteral("labelCells"));
        if (!names.contains(required) || !allowed.contains(names)) {
            throw cannotOpen(column_ + QStringLiteral(" does not describe itself the way Tressel wrote it"));
        }
        const QString rootSheet = fromXml(root.attribute("sheet").value());
        if (rootSheet != fragment_.sheet) {
            throw cannotOpen(QStringLiteral("column data sealed for sheet \"%1\" is filed under sheet \"%2\"")
                                 .arg(rootSheet, fragment_.sheet));
        }
        const QString rootField = fromXml(root.attribute("field").value());
        if (rootField != fragment_.field) {
            throw cannotOpen(QStringLiteral("column data sealed for the \"%1\" column is filed under the \"%2\" column")
                                 .arg(rootField, fragment_.field));
        }
        const QStringList columns = splitList(root.attribute("col").value());
        for (const QString& label : splitList(root.attribute("labelCells").value())) {
            CellRef ref;
            try {
                ref = splitCellRef(label);
            } catch (const CellRefError&) {
                throw cannotOpen(column_ +
                                 QStringLiteral(" declares a label cell \"%1\", which is not an address").arg(label));
            }
            if (!columns.contains(ref.letters)) {
                throw cannotOpen(column_ + QStringLiteral(" declares a label cell %1 outside its own column").arg(label));
            }
            labels_.insert(label.toStdString());
        }
    }

    // The next node below the root; `bytes` are an element's as written,
    // when they can be told.
    void child(pugi::xml_node cell, std::string_view bytes) {
        if (cell.type() != pugi::node_element) {
            tally_.add();
            return;
        }
        const pugi::xml_attribute r = cell.attribute("r");
        element(localNameOf(cell), r ? std::optional<std::string_view>(r.value()) : std::nullopt, cell, bytes);
    }

    // The next node below the root is text.
    void text() { tally_.add(); }

    // The next node below the root is an element of local name `local`,
    // whose `r` attribute is `r` (its node kept only where the cell's bytes
    // cannot be told).
    void element(std::string_view local, std::optional<std::string_view> r, pugi::xml_node cell,
                 std::string_view bytes) {
        tally_.add();
        if (local != "c") {
            throw cannotOpen(column_ + QStringLiteral(" carries an unexpected <%1> element")
                                           .arg(QString::fromUtf8(local.data(), qsizetype(local.size()))));
        }
        if (!r) {
            throw xlsxRefusal(xlsx::cellsWithoutAddresses, {QStringLiteral("sheet \"%1\"").arg(fragment_.sheet)});
        }
        const std::string_view address = *r;
        StandIn* slot = standIns_.find(address);
        bool fits = slot && !slot->restored;
        if (fits && labels_.find(address) == labels_.end()) {
            fits = slot->marked();
        }
        if (!fits) {
            throw cannotOpen(QStringLiteral("sheet \"%1\" cell %2 is not a redacted cell, but the \"%3\" column data "
                                            "claims it")
                                 .arg(fragment_.sheet,
                                      QString::fromUtf8(address.data(), qsizetype(address.size())),
                                      fragment_.field));
        }
        standIns_.restore(*slot, cell, bytes);
    }

private:
    const ManifestFragment& fragment_;
    StandIns& standIns_;
    QString column_;
    std::set<std::string, std::less<>> labels_;
    XlsxWorkTally tally_;
};

}  // namespace

void splice(const ManifestFragment& fragment, const OpenedFragment& opened, StandIns& standIns) {
    FragmentSplicer splicer(fragment, standIns);
    if (!opened.document) {
        throw cannotOpen(splicer.column() + QStringLiteral(" is corrupt"));
    }
    const pugi::xml_node root = opened.document->document_element();
    splicer.root(root);
    size_t element = 0;
    for (pugi::xml_node cell = root.first_child(); cell; cell = cell.next_sibling()) {
        std::string_view bytes;
        if (cell.type() == pugi::node_element) {
            ++element;
            bytes = element <= opened.written.size() ? opened.written[element - 1] : std::string_view();
        }
        splicer.child(cell, bytes);
    }
}

// Splices a fragment into a sheet read in windows (which takes each cell as
// its bytes, and keeps no node) a window of whole cells at a time, without
// its tree: when its plaintext is as pugixml writes it (Tressel's own are),
// each window is parsed, checked as `parseXlsxPart` checks a part and
// against pugixml's writing, and its cells are put back as their bytes in
// the plaintext, as `splice` puts them back. False, with nothing put back,
// when the plaintext cannot be read so (the caller then parses it whole);
// a refusal is raised only once every window proved to be as pugixml writes
// it, at the first cell that raised one.
bool spliceInWindows(const ManifestFragment& fragment, const QByteArray& plaintext, StandIns& standIns) {
    const size_t from = standIns.restored().size();
    std::string_view text(plaintext.constData(), size_t(plaintext.size()));
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    const qint64 treeCap = xlsx_package::admittedWorkbookLimits().maxEntryBytes;
    const std::int64_t windowBytes = std::min<std::int64_t>(sheetWindowBytes(), treeCap / 4);
    FragmentSplicer splicer(fragment, standIns);
    std::exception_ptr refusal;
    bool first = true;
    bool windowed = false;
    try {
        windowed = forEachSheetWindow(
            text, windowBytes, treeCap,
            [&](const SheetWindow& window) {
                if (refusal) {
                    return true;
                }
                try {
                    if (window.nodes) {
                        // Read in one pass: never the first window.
                        for (const WrittenNode& node : *window.nodes) {
                            if (node.name.empty()) {
                                splicer.text();
                                continue;
                            }
                            const std::optional<std::string_view> bytes = window.inSheet(node.bytes);
                            if (!bytes || bytes->empty()) {
                                return false;
                            }
                            const size_t colon = node.name.find(':');
                            splicer.element(colon == std::string_view::npos ? node.name : node.name.substr(colon + 1),
                                            node.hasAddress ? std::optional<std::string_view>(node.address)
                                                            : std::nullopt,
                                            pugi::xml_node(), *bytes);
                        }
                        return true;
                    }
                    const pugi::xml_node root = window.document->document_element();
                    if (first) {
                        splicer.root(root);
                        first = false;
                    }
                    for (pugi::xml_node cell = root.first_child(); cell; cell = cell.next_sibling()) {
                        std::optional<std::string_view> bytes;
                        if (cell.type() == pugi::node_element) {
                            bytes = window.inSheet(writtenElement(cell, window.text));
                            if (!bytes || bytes->empty()) {
                                return false;
                            }
                        }
                        splicer.child(cell, bytes.value_or(std::string_view()));
                    }
                } catch (...) {
                    refusal = std::current_exception();
                }
                return true;
            },
            WindowedChildren::Root, true, WrittenReading::Children);
    } catch (const XlsxPartError&) {
        windowed = false;
    }
    if (!windowed) {
        standIns.unrestoreFrom(from);
        return false;
    }
    if (refusal) {
        std::rethrow_exception(refusal);
    }
    return true;
}

}  // namespace tressel::xlsx_unbake
