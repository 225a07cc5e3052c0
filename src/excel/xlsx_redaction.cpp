#include "excel/xlsx_redaction.h"

#include "excel/xlsx_allow_lists.h"
#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_position_index.h"
#include "excel/xlsx_xml_part.h"
#include "word/word_namespaces.h"
#include "word/word_xml_part.h"

#include <QFileInfo>
#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>

namespace tressel {

namespace {

const char* const kContentTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
const char* const kPackageRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
const char* const kOfficeRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
const char* const kCorePropsRelType =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";

std::string utf8(const QString& text) {
    return text.toStdString();
}

struct PlannedCell {
    const XlsxSheet* sheet;
    pugi::xml_node cell;
    const char* address;  // the cell's r, as written
    QString field;
    std::optional<QString> label;
};

struct FragmentGroup {
    const XlsxSheet* sheet;
    QString field;
    QStringList columns;  // ascending column number; empty: taint only
    std::unique_ptr<pugi::xml_document> document = std::make_unique<pugi::xml_document>();
    QStringList labelCells;
    QString name;
};

QString nodeKindWord(pugi::xml_node node) {
    switch (node.type()) {
    case pugi::node_comment: return QStringLiteral("comment");
    case pugi::node_pi: return QStringLiteral("processing instruction");
    case pugi::node_doctype: return QStringLiteral("document type");
    case pugi::node_declaration: return QStringLiteral("declaration");
    default: return QStringLiteral("unknown");
    }
}

// Every node of `root` (itself included) in document order, no recursion.
template <typename Visit>
void forEachNode(pugi::xml_node root, Visit&& visit) {
    pugi::xml_node current = root;
    while (current) {
        visit(current);
        if (current.first_child()) {
            current = current.first_child();
            continue;
        }
        while (current && current != root && !current.next_sibling()) {
            current = current.parent();
        }
        if (!current || current == root) {
            break;
        }
        current = current.next_sibling();
    }
}

void removeNamespaceDeclarations(pugi::xml_node root) {
    forEachXmlElement(root, [](pugi::xml_node element) {
        for (pugi::xml_attribute attribute = element.first_attribute(); attribute;) {
            pugi::xml_attribute next = attribute.next_attribute();
            if (isNamespaceDeclaration(attribute)) {
                element.remove_attribute(attribute);
            }
            attribute = next;
        }
    });
}

// `text` as a JSON string, escaped as nlohmann::json's dump() escapes it
// (quote, backslash, the short forms of the five usual control characters,
// \u00XX for the others; everything else as its UTF-8 bytes).
void appendJsonString(std::string& out, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    out += '"';
    for (const char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void setText(pugi::xml_node element, const QString& text) {
    while (pugi::xml_node child = element.first_child()) {
        element.remove_child(child);
    }
    element.append_child(pugi::node_pcdata).set_value(utf8(text).c_str());
}

class Redactor {
public:
    Redactor(XlsxDuziAnalysis& analysis, QString originalFilename)
        : analysis_(analysis), workbook_(analysis.workbook), originalFilename_(std::move(originalFilename)) {}

    XlsxRedaction run() {
        analysis_._consume();
        for (XlsxSheet& sheet : workbook_.sheets()) {
            stripXlsxUnsafeConstructs(sheet.document->document_element());
        }
        for (pugi::xml_node item : workbook_.sharedStrings()) {
            stripXlsxUnsafeConstructs(item);
        }
        _requireRestorableSharedSpans(analysis_);

        const std::vector<PlannedCell> plan = buildPlan();
        extract(plan);
        redact(plan);
        std::unique_ptr<pugi::xml_document> sst = rebuildSharedStrings();
        nameGroups();

        XlsxRedaction redaction;
        redaction.package = buildPackage(sst.get());
        for (const auto& group : groups_) {
            redaction.fragments.emplace_back(group->name, fragmentXml(*group));
            redaction.fieldByFragment.emplace_back(group->name, group->field);
        }
        redaction.manifestJson = manifestJson();
        return redaction;
    }

private:
    std::vector<PlannedCell> buildPlan() {
        std::vector<PlannedCell> plan;
        for (const XlsxSheet& sheet : workbook_.sheets()) {
            // Tainted cells of the sheet by position, in the taint result's order.
            std::vector<std::pair<std::uint64_t, QString>> tainted;
            PositionIndex taintedAt;
            if (const OrderedMap<QString, QString>* cells = analysis_.taint.taintBySheet.find(sheet.name)) {
                tainted.reserve(cells->entries.size());
                taintedAt.reserve(cells->entries.size());
                for (const auto& [address, field] : cells->entries) {
                    const std::uint64_t key = keyOfAddress(address);
                    const std::int64_t seen = taintedAt.insert(indexKey(key), std::int64_t(tainted.size()));
                    if (seen >= 0) {
                        tainted[size_t(seen)].second = field;
                    } else {
                        tainted.emplace_back(key, field);
                    }
                }
            }
            std::vector<char> taken(tainted.size(), 0);
            size_t remaining = tainted.size();
            PositionIndex cleared;
            if (const std::vector<QString>* candidates = analysis_.taint.clearedCandidates.find(sheet.name)) {
                for (const QString& address : *candidates) {
                    cleared.set(indexKey(keyOfAddress(address)), 1);
                }
            }
            // The selected columns of this sheet by column number: the first
            // field naming a column, its first claimed row and its label.
            struct Claim {
                QString field;
                std::int64_t minRow;
            };
            std::vector<std::optional<Claim>> claims;
            for (const XlsxSelectedSheet& selected : analysis_.selection) {
                if (selected.sheet != sheet.name) {
                    continue;
                }
                for (const auto& [letters, field] : selected.columns) {
                    bool spelled = !letters.isEmpty() && letters.size() <= 3;
                    for (QChar c : letters) {
                        spelled = spelled && c >= QLatin1Char('A') && c <= QLatin1Char('Z');
                    }
                    if (!spelled) {
                        continue;  // no cell address spells these letters
                    }
                    const size_t column = size_t(columnNumber(letters));
                    if (claims.size() <= column) {
                        claims.resize(column + 1);
                    }
                    if (!claims[column]) {
                        claims[column] = Claim{field, analysis_.rowRule.minRow(sheet.name, letters)};
                    }
                }
            }
            forEachRow(sheet.document->document_element(), [&](pugi::xml_node row) {
                for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
                    if (!isNamed(cell, "c")) {
                        continue;
                    }
                    const pugi::xml_attribute r = cell.attribute("r");
                    if (!r) {
                        throw xlsxRefusal(xlsx::cellsWithoutAddresses,
                                          {QStringLiteral("sheet \"%1\"").arg(sheet.name)});
                    }
                    std::optional<CellPosition> split = readCellRef(std::string_view(r.value()));
                    if (!split) {
                        const CellRef ref = splitCellRef(std::string_view(r.value()));
                        split = CellPosition{columnNumber(ref.letters), ref.row};
                    }
                    const std::uint64_t key = indexKey(positionKey(split->column, split->row));
                    // The column's claim on the cell: its field, and whether the
                    // cell keeps the column's label in place of the mark.
                    const QString* columnField = nullptr;
                    bool substituted = false;
                    if (size_t(split->column) < claims.size() && claims[size_t(split->column)]) {
                        const Claim& claim = *claims[size_t(split->column)];
                        if (split->row >= claim.minRow) {
                            columnField = &claim.field;
                        } else if (cell.child("f") && cleared.find(key) >= 0) {
                            columnField = &claim.field;
                            substituted = true;
                        }
                    }
                    const QString* taintField = nullptr;
                    if (remaining > 0) {
                        const std::int64_t at = taintedAt.find(key);
                        if (at >= 0 && !taken[size_t(at)]) {
                            taken[size_t(at)] = 1;
                            --remaining;
                            taintField = &tainted[size_t(at)].second;
                        }
                    }
                    if (columnField && taintField) {
                        throw xlsxRefusal(xlsx::couldNotRedact,
                                          {QStringLiteral("sheet \"%1\" cell %2 is claimed by both the \"%3\" column "
                                                          "and the \"%4\" formula dependency")
                                               .arg(sheet.name, fromXml(r.value()), *columnField, *taintField)});
                    }
                    const QString* field = columnField ? columnField : taintField;
                    if (!field) {
                        continue;
                    }
                    std::optional<QString> label;
                    if (substituted) {
                        label = analysis_.rowRule.labels.value(sheet.name).value(columnLetters(split->column));
                    }
                    plan.push_back({&sheet, cell, r.value(), *field, label});
                }
            });
            if (remaining > 0) {
                QStringList lines;
                for (size_t i = 0; i < tainted.size(); ++i) {
                    const std::uint64_t key = tainted[i].first;
                    if (!taken[i]) {
                        lines.append(QStringLiteral("sheet \"%1\" cell %2%3 was flagged as depending on a protected "
                                                    "column but is missing from the worksheet")
                                         .arg(sheet.name, colLetters(std::int64_t(key >> 35)),
                                              QString::number(std::int64_t(key & ((std::uint64_t(1) << 35) - 1)))));
                    }
                }
                throw xlsxRefusal(xlsx::couldNotRedact, lines);
            }
        }
        return plan;
    }

    static std::uint64_t positionKey(std::int64_t column, std::int64_t row) {
        return (std::uint64_t(column) << 35) | (std::uint64_t(row) & ((std::uint64_t(1) << 35) - 1));
    }

    // The same position keyed row first, for the flat indexes: cells come
    // in document order.
    static std::uint64_t indexKey(std::uint64_t key) {
        return ((key & ((std::uint64_t(1) << 35) - 1)) << 15) | (key >> 35);
    }

    static std::uint64_t keyOfAddress(const QString& address) {
        char bytes[32];
        if (address.size() < qsizetype(sizeof bytes)) {
            bool ascii = true;
            for (qsizetype i = 0; i < address.size(); ++i) {
                const char16_t c = address.at(i).unicode();
                ascii = ascii && c < 0x80;
                bytes[i] = char(c);
            }
            if (ascii) {
                if (const std::optional<CellPosition> split = readCellRef(std::string_view(bytes, size_t(address.size())))) {
                    return positionKey(split->column, split->row);
                }
            }
        }
        const CellRef ref = splitCellRef(address);
        return positionKey(columnNumber(ref.letters), ref.row);
    }

    FragmentGroup& groupFor(const PlannedCell& planned) {
        const auto key = std::make_pair(planned.sheet->index, planned.field);
        const auto found = groupsByKey_.find(key);
        if (found != groupsByKey_.end()) {
            return *groups_[found->second];
        }
        auto group = std::make_unique<FragmentGroup>();
        group->sheet = planned.sheet;
        group->field = planned.field;
        std::vector<std::pair<std::int64_t, QString>> columns;
        for (const XlsxSelectedSheet& selected : analysis_.selection) {
            if (selected.sheet != planned.sheet->name) {
                continue;
            }
            for (const auto& [letters, field] : selected.columns) {
                if (field == planned.field) {
                    columns.emplace_back(columnNumber(letters), letters);
                }
            }
        }
        std::sort(columns.begin(), columns.end());
        for (const auto& column : columns) {
            group->columns.append(column.second);
        }
        group->document->append_child("trFragment");
        groupsByKey_.emplace(key, groups_.size());
        groups_.push_back(std::move(group));
        return *groups_.back();
    }

    // The index a shared-string cell's `v` names; refuses an unreadable one.
    qsizetype sharedStringIndex(const QString& text, const QString& label) const {
        bool ok = false;
        const qlonglong index = text.trimmed().toLongLong(&ok);
        if (!ok) {
            throw xlsxRefusal(xlsx::cellsCannotRedact, {label + QStringLiteral(" has an unparseable shared string index")});
        }
        if (index < 0 || index >= qlonglong(workbook_.sharedStrings().size())) {
            throw xlsxRefusal(xlsx::cellsCannotRedact,
                              {label + QStringLiteral(" references an out-of-range shared string index")});
        }
        return qsizetype(index);
    }

    void checkReEmittable(qsizetype index, const QString& who) {
        if (checkedSharedStrings_.contains(index)) {
            return;
        }
        checkedSharedStrings_.insert(index);
        const QString label = QStringLiteral("shared string %1").arg(index);
        QStringList problems;
        forEachNode(workbook_.sharedStrings()[size_t(index)], [&](pugi::xml_node node) {
            switch (node.type()) {
            case pugi::node_pcdata:
            case pugi::node_cdata:
                return;
            case pugi::node_element: {
                const std::string_view prefix = writtenPrefix(node.name());
                if (!prefix.empty()) {
                    problems.append(QStringLiteral("%1 uses the namespace prefix \"%2\"")
                                        .arg(label, QString::fromUtf8(prefix.data(), qsizetype(prefix.size()))));
                }
                const std::optional<QString> uri =
                    lookupNamespace(node, QString::fromUtf8(prefix.data(), qsizetype(prefix.size())));
                if (uri && *uri != xlsxns::main) {
                    problems.append(label + QStringLiteral(" uses a foreign namespace"));
                }
                for (pugi::xml_attribute attribute : node.attributes()) {
                    if (isNamespaceDeclaration(attribute)) {
                        problems.append(label + QStringLiteral(" declares its own namespace"));
                        continue;
                    }
                    const std::string_view attributePrefix = writtenPrefix(attribute.name());
                    if (!attributePrefix.empty() && attributePrefix != "xml") {
                        problems.append(QStringLiteral("%1 carries the foreign attribute \"%2\"")
                                            .arg(label, fromXml(attribute.name())));
                    }
                }
                return;
            }
            default:
                problems.append(QStringLiteral("%1 contains an unsupported %2 node").arg(label, nodeKindWord(node)));
                return;
            }
        });
        if (!problems.isEmpty()) {
            for (QString& problem : problems) {
                problem += QStringLiteral(" (referenced by %1)").arg(who);
            }
            throw xlsxRefusal(xlsx::textCannotReemit, problems);
        }
    }

    void extract(const std::vector<PlannedCell>& plan) {
        for (const PlannedCell& planned : plan) {
            FragmentGroup& group = groupFor(planned);
            pugi::xml_node root = group.document->document_element();
            pugi::xml_node copy = root.append_copy(planned.cell);
            removeNamespaceDeclarations(copy);
            if (std::string_view(planned.cell.attribute("t").value()) == "s") {
                const QString who =
                    QStringLiteral("sheet \"%1\" cell %2").arg(planned.sheet->name, fromXml(planned.address));
                if (planned.cell.child("f")) {
                    throw xlsxRefusal(xlsx::cellsCannotRedact, {who + QStringLiteral(" is a formula stored as a shared string")});
                }
                if (pugi::xml_node value = copy.child("v")) {
                    const qsizetype index = sharedStringIndex(elementText(value), who);
                    checkReEmittable(index, who);
                    pugi::xml_node inlineString = copy.insert_child_before("is", value);
                    for (pugi::xml_node child : workbook_.sharedStrings()[size_t(index)].children()) {
                        inlineString.append_copy(child);
                    }
                    copy.remove_child(value);
                    copy.attribute("t").set_value("inlineStr");
                }
            }
            if (planned.label) {
                group.labelCells.append(fromXml(planned.address));
            }
        }
    }

    void redact(const std::vector<PlannedCell>& plan) {
        for (const PlannedCell& planned : plan) {
            pugi::xml_node parent = planned.cell.parent();
            pugi::xml_node placeholder = parent.insert_child_before("c", planned.cell);
            placeholder.append_attribute("r").set_value(planned.address);
            if (const pugi::xml_attribute style = planned.cell.attribute("s")) {
                placeholder.append_attribute("s").set_value(style.value());
            }
            placeholder.append_attribute("t").set_value("inlineStr");
            setText(placeholder.append_child("is").append_child("t"), planned.label.value_or(kXlsxRedactedText));
            parent.remove_child(planned.cell);
        }
    }

    std::unique_ptr<pugi::xml_document> rebuildSharedStrings() {
        struct Reference {
            pugi::xml_node value;
            qsizetype index;
        };
        std::vector<Reference> references;
        for (const XlsxSheet& sheet : workbook_.sheets()) {
            forEachXmlElement(sheet.document->document_element(), [&](pugi::xml_node cell) {
                if (!isNamed(cell, "c") || std::string_view(cell.attribute("t").value()) != "s") {
                    return;
                }
                const pugi::xml_node value = cell.child("v");
                if (!value) {
                    return;
                }
                const pugi::xml_attribute r = cell.attribute("r");
                if (!r) {
                    throw xlsxRefusal(xlsx::cellsWithoutAddresses, {QStringLiteral("sheet \"%1\"").arg(sheet.name)});
                }
                const QString label = QStringLiteral("sheet \"%1\" cell %2").arg(sheet.name, fromXml(r.value()));
                references.push_back({value, sharedStringIndex(elementText(value), label)});
            });
        }
        if (references.empty()) {
            return nullptr;
        }
        std::vector<qsizetype> distinct;
        distinct.reserve(references.size());
        for (const Reference& reference : references) {
            distinct.push_back(reference.index);
        }
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        for (const Reference& reference : references) {
            const auto rank = std::lower_bound(distinct.begin(), distinct.end(), reference.index) - distinct.begin();
            setText(reference.value, QString::number(rank));
        }
        auto document = std::make_unique<pugi::xml_document>();
        pugi::xml_node sst = document->append_child("sst");
        sst.append_attribute("xmlns").set_value(utf8(xlsxns::main).c_str());
        sst.append_attribute("count").set_value(std::to_string(references.size()).c_str());
        sst.append_attribute("uniqueCount").set_value(std::to_string(distinct.size()).c_str());
        for (qsizetype index : distinct) {
            checkReEmittable(index, QStringLiteral("the rebuilt string table"));
            pugi::xml_node copy = sst.append_copy(workbook_.sharedStrings()[size_t(index)]);
            removeNamespaceDeclarations(copy);
        }
        return document;
    }

    void nameGroups() {
        std::vector<FragmentGroup*> sorted;
        for (const auto& group : groups_) {
            sorted.push_back(group.get());
        }
        std::stable_sort(sorted.begin(), sorted.end(), [](const FragmentGroup* a, const FragmentGroup* b) {
            if (a->sheet->index != b->sheet->index) {
                return a->sheet->index < b->sheet->index;
            }
            const bool aColumn = !a->columns.isEmpty();
            const bool bColumn = !b->columns.isEmpty();
            if (aColumn != bColumn) {
                return aColumn;
            }
            if (aColumn) {
                return columnNumber(a->columns.first()) < columnNumber(b->columns.first());
            }
            return a->field < b->field;
        });
        int lastSheet = -1;
        int taintCounter = 0;
        for (FragmentGroup* group : sorted) {
            if (group->sheet->index != lastSheet) {
                lastSheet = group->sheet->index;
                taintCounter = 0;
            }
            const QString prefix = QStringLiteral("s%1_").arg(group->sheet->index);
            group->name = group->columns.isEmpty() ? prefix + QStringLiteral("taint%1.xml").arg(++taintCounter)
                                                   : prefix + group->columns.first() + QStringLiteral(".xml");
        }
    }

    // An input part read again, stripped and written with the fixed declaration.
    QByteArray reserialize(const QByteArray& bytes, const QString& path) const {
        XmlDocument document;
        try {
            document = parseXlsxPart(bytes);
        } catch (const XlsxPartError&) {
            throw xlsxRefusal(xlsx::notValidWorkbook, {path + QStringLiteral(": malformed XML")});
        }
        stripXlsxUnsafeConstructs(document->document_element());
        return writeXmlPart(*document);
    }

    QByteArray workbookPart() const {
        // What the input says about the whole workbook survives: its
        // properties (without the code name), each sheet's visibility and
        // the defined names.
        XmlDocument input;
        if (const QByteArray* bytes = workbook_.entry(QStringLiteral("xl/workbook.xml"))) {
            input = parseXlsxPart(*bytes);
            stripXlsxUnsafeConstructs(input->document_element());
        }
        const auto copyPlainAttributes = [](pugi::xml_node from, pugi::xml_node to, const char* skip) {
            for (pugi::xml_attribute attribute : from.attributes()) {
                if (!writtenPrefix(attribute.name()).empty() || isNamespaceDeclaration(attribute) ||
                    (skip && std::string_view(attribute.name()) == skip)) {
                    continue;
                }
                to.append_attribute(attribute.name()).set_value(attribute.value());
            }
        };
        pugi::xml_node inputRoot = input ? input->document_element() : pugi::xml_node();
        std::vector<pugi::xml_node> inputSheets;
        for (pugi::xml_node sheets : inputRoot.children()) {
            if (isNamed(sheets, "sheets")) {
                for (pugi::xml_node sheet : sheets.children()) {
                    if (isNamed(sheet, "sheet")) {
                        inputSheets.push_back(sheet);
                    }
                }
            }
        }
        pugi::xml_document document;
        pugi::xml_node root = document.append_child("workbook");
        root.append_attribute("xmlns").set_value(utf8(xlsxns::main).c_str());
        root.append_attribute("xmlns:r").set_value(utf8(xlsxns::r).c_str());
        if (pugi::xml_node properties = inputRoot.child("workbookPr")) {
            copyPlainAttributes(properties, root.append_child("workbookPr"), "codeName");
        }
        pugi::xml_node sheets = root.append_child("sheets");
        for (const XlsxSheet& sheet : workbook_.sheets()) {
            pugi::xml_node entry = sheets.append_child("sheet");
            entry.append_attribute("name").set_value(utf8(sheet.name).c_str());
            entry.append_attribute("sheetId").set_value(std::to_string(sheet.index + 1).c_str());
            if (size_t(sheet.index) < inputSheets.size()) {
                if (pugi::xml_attribute state = inputSheets[size_t(sheet.index)].attribute("state")) {
                    entry.append_attribute("state").set_value(state.value());
                }
            }
            entry.append_attribute("r:id").set_value(("rId" + std::to_string(sheet.index + 1)).c_str());
        }
        if (pugi::xml_node names = inputRoot.child("definedNames")) {
            pugi::xml_node out = root.append_child("definedNames");
            for (pugi::xml_node name : names.children()) {
                if (!isNamed(name, "definedName")) {
                    continue;
                }
                pugi::xml_node copy = out.append_child("definedName");
                copyPlainAttributes(name, copy, nullptr);
                copy.append_child(pugi::node_pcdata).set_value(utf8(elementText(name)).c_str());
            }
        }
        root.append_child("calcPr").append_attribute("fullCalcOnLoad").set_value("1");
        return writeXmlPart(document);
    }

    static QByteArray relationshipsPart(const std::vector<std::pair<QString, QString>>& entries) {
        pugi::xml_document document;
        pugi::xml_node root = document.append_child("Relationships");
        root.append_attribute("xmlns").set_value(kPackageRelsNs);
        int id = 0;
        for (const auto& [type, target] : entries) {
            pugi::xml_node relationship = root.append_child("Relationship");
            relationship.append_attribute("Id").set_value(("rId" + std::to_string(++id)).c_str());
            relationship.append_attribute("Type").set_value(utf8(type).c_str());
            relationship.append_attribute("Target").set_value(utf8(target).c_str());
        }
        return writeXmlPart(document);
    }

    std::vector<ZipWriteEntry> buildPackage(const pugi::xml_document* sst) const {
        const QString officeRel = QString::fromLatin1(kOfficeRelType);
        const QByteArray* core = workbook_.entry(QStringLiteral("docProps/core.xml"));
        const QByteArray* app = workbook_.entry(QStringLiteral("docProps/app.xml"));
        const QByteArray* styles = workbook_.entry(QStringLiteral("xl/styles.xml"));
        const QByteArray* theme = workbook_.entry(QStringLiteral("xl/theme/theme1.xml"));

        std::vector<std::pair<QString, QString>> overrides;  // part, content type
        if (core) overrides.emplace_back("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
        if (app) overrides.emplace_back("/docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml");
        overrides.emplace_back("/xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml");
        for (const XlsxSheet& sheet : workbook_.sheets()) {
            overrides.emplace_back(QStringLiteral("/xl/worksheets/sheet%1.xml").arg(sheet.index + 1),
                                   "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml");
        }
        if (sst) overrides.emplace_back("/xl/sharedStrings.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml");
        if (styles) overrides.emplace_back("/xl/styles.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml");
        if (theme) overrides.emplace_back("/xl/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml");

        pugi::xml_document types;
        pugi::xml_node typesRoot = types.append_child("Types");
        typesRoot.append_attribute("xmlns").set_value(kContentTypesNs);
        pugi::xml_node rels = typesRoot.append_child("Default");
        rels.append_attribute("Extension").set_value("rels");
        rels.append_attribute("ContentType").set_value("application/vnd.openxmlformats-package.relationships+xml");
        pugi::xml_node xml = typesRoot.append_child("Default");
        xml.append_attribute("Extension").set_value("xml");
        xml.append_attribute("ContentType").set_value("application/xml");
        for (const auto& [part, type] : overrides) {
            pugi::xml_node entry = typesRoot.append_child("Override");
            entry.append_attribute("PartName").set_value(utf8(part).c_str());
            entry.append_attribute("ContentType").set_value(utf8(type).c_str());
        }

        std::vector<std::pair<QString, QString>> packageRels = {{officeRel + "officeDocument", "xl/workbook.xml"}};
        if (core) packageRels.emplace_back(QString::fromLatin1(kCorePropsRelType), "docProps/core.xml");
        if (app) packageRels.emplace_back(officeRel + "extended-properties", "docProps/app.xml");
        std::vector<std::pair<QString, QString>> workbookRels;
        for (const XlsxSheet& sheet : workbook_.sheets()) {
            workbookRels.emplace_back(officeRel + "worksheet", QStringLiteral("worksheets/sheet%1.xml").arg(sheet.index + 1));
        }
        if (sst) workbookRels.emplace_back(officeRel + "sharedStrings", "sharedStrings.xml");
        if (styles) workbookRels.emplace_back(officeRel + "styles", "styles.xml");
        if (theme) workbookRels.emplace_back(officeRel + "theme", "theme/theme1.xml");

        std::vector<ZipWriteEntry> members;
        members.push_back({QStringLiteral("[Content_Types].xml"), writeXmlPart(types)});
        members.push_back({QStringLiteral("_rels/.rels"), relationshipsPart(packageRels)});
        if (core) members.push_back({QStringLiteral("docProps/core.xml"), reserialize(*core, "docProps/core.xml")});
        if (app) members.push_back({QStringLiteral("docProps/app.xml"), reserialize(*app, "docProps/app.xml")});
        members.push_back({QStringLiteral("xl/workbook.xml"), workbookPart()});
        members.push_back({QStringLiteral("xl/_rels/workbook.xml.rels"), relationshipsPart(workbookRels)});
        for (const XlsxSheet& sheet : workbook_.sheets()) {
            members.push_back({QStringLiteral("xl/worksheets/sheet%1.xml").arg(sheet.index + 1), writeXmlPart(*sheet.document)});
        }
        if (sst) members.push_back({QStringLiteral("xl/sharedStrings.xml"), writeXmlPart(*sst)});
        if (styles) members.push_back({QStringLiteral("xl/styles.xml"), reserialize(*styles, "xl/styles.xml")});
        if (theme) members.push_back({QStringLiteral("xl/theme/theme1.xml"), *theme});
        return members;
    }

    static QString fragmentXml(const FragmentGroup& group) {
        pugi::xml_node root = group.document->document_element();
        root.append_attribute("sheet").set_value(utf8(group.sheet->name).c_str());
        root.append_attribute("col").set_value(utf8(group.columns.join(QLatin1Char(','))).c_str());
        root.append_attribute("field").set_value(utf8(group.field).c_str());
        if (!group.labelCells.isEmpty()) {
            root.append_attribute("labelCells").set_value(utf8(group.labelCells.join(QLatin1Char(','))).c_str());
        }
        return QString::fromUtf8(writeXmlPart(*group.document));
    }

    QString manifestJson() const {
        bool labels = false;
        std::map<QString, nlohmann::ordered_json> fields;
        nlohmann::ordered_json substituted = nlohmann::ordered_json::array();
        for (const auto& group : groups_) {
            labels = labels || !group->labelCells.isEmpty();
            nlohmann::ordered_json entry;
            entry["fragment"] = utf8(group->name);
            entry["sheet"] = utf8(group->sheet->name);
            entry["column"] = utf8(group->columns.join(QLatin1Char(',')));
            nlohmann::ordered_json& list = fields[group->field];
            if (list.is_null()) {
                list = nlohmann::ordered_json::array();
            }
            list.push_back(std::move(entry));
            for (const QString& cell : group->labelCells) {
                substituted.push_back({{"sheet", utf8(group->sheet->name)}, {"cell", utf8(cell)}});
            }
        }
        nlohmann::ordered_json manifest;
        manifest["formatVersion"] = labels ? 2 : 1;
        manifest["originalFilename"] = utf8(QFileInfo(originalFilename_).fileName());
        nlohmann::ordered_json fieldsJson = nlohmann::ordered_json::object();
        for (auto& [field, list] : fields) {
            fieldsJson[utf8(field)] = std::move(list);
        }
        manifest["fields"] = std::move(fieldsJson);
        // The audit list, one entry per tainted cell, is written here the way
        // dump() writes it and put in place of the empty list.
        manifest["taintAudit"] = nlohmann::ordered_json::array();
        manifest["substitutedLabels"] = std::move(substituted);
        std::string text = manifest.dump();
        std::string audit = "[";
        audit.reserve(analysis_.taint.taintedCells.size() * 96);
        for (const TaintedCell& cell : analysis_.taint.taintedCells) {
            if (audit.size() > 1) {
                audit += ',';
            }
            audit += "{\"sheet\":";
            appendJsonString(audit, cell.sheet);
            audit += ",\"cell\":";
            appendJsonString(audit, cell.cell);
            audit += ",\"field\":";
            appendJsonString(audit, cell.field);
            audit += ",\"reason\":";
            appendJsonString(audit, cell.reason);
            audit += '}';
        }
        audit += ']';
        // Inside a string every quote is escaped, so this only matches the key.
        const std::string_view emptyAudit = ",\"taintAudit\":[],\"substitutedLabels\":";
        const size_t at = text.find(emptyAudit);
        text.replace(at + emptyAudit.find('['), 2, audit);
        return QString::fromStdString(text);
    }

    XlsxDuziAnalysis& analysis_;
    XlsxWorkbook& workbook_;
    QString originalFilename_;
    std::map<std::pair<int, QString>, size_t> groupsByKey_;
    std::vector<std::unique_ptr<FragmentGroup>> groups_;
    QSet<qsizetype> checkedSharedStrings_;
};

}  // namespace

QString xlsxFragmentPath(const QString& fragmentName) {
    return QStringLiteral("encrypted_columns/") + fragmentName + QStringLiteral(".enc");
}

XlsxRedaction redactXlsxAnalysis(XlsxDuziAnalysis& analysis, const QString& originalFilename) {
    return Redactor(analysis, originalFilename).run();
}

}  // namespace tressel
