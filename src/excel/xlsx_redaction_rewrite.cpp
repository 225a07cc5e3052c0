/*
 * Builds the redacted workbook as a list of archive members from the finished plan and the parsed
 * input. The string references of the cells that stay are gathered first and renumbered against a
 * table of just the strings they use. Each worksheet is then written from its tree, with
 * placeholders for planned cells and new numbers for string references, while its size is checked
 * against what the package opener can read. The workbook part, relationships and content types are
 * built anew to match. A separate function lists in words what the rebuilt workbook leaves out.
 */
#include "excel/xlsx_redaction_internal.h"

#include "excel/xlsx_allow_lists.h"
#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_package_limits.h"
#include "excel/xlsx_position_index.h"
#include "excel/xlsx_sheet_windows.h"
#include "excel/xlsx_work.h"
#include "excel/xlsx_xml_part.h"
#include "excel/xlsx_xml_writer.h"
#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"
#include "office/xml_part.h"

#include <QFileInfo>
#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace tressel {

namespace xlsx_redaction {

namespace {

// Every member of the redacted workbook is deflated at the fastest level: a
// worksheet's markup shrinks almost as far as at the default one, four times
// sooner.
constexpr int kMemberLevel = 1;

const char* const kContentTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
const char* const kPackageRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
// A prefix, completed with a word such as worksheet or styles. The core properties type lies under
// the package namespace instead and so has its own constant.
const char* const kOfficeRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
const char* const kCorePropsRelType =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";

}  // namespace

// Measures a part while it is written, to learn whether it can later be read in windows of whole
// children. Offsets are turned into lengths: with children starting at 300, 420 and 500 bytes and
// the part ending at 560, fit_ is given an opening of 300, children of 120, 80 and 60, and a tail
// of 0. The first length that does not fit throws.
class Redactor::WrittenWindows {
public:
    // `closingBytes`: the end tags a window closes its children with.
    WrittenWindows(QString part, pugi::xml_node parent, std::int64_t closingBytes)
        : part_(std::move(part)),
          parent_(parent),
          cap_(xlsx_package::admittedWorkbookLimits().maxEntryBytes),
          fit_(std::min<std::int64_t>(sheetWindowBytes(), cap_ / 4), cap_, closingBytes) {}

    // Before `node` is written, `written` bytes are out.
    void at(pugi::xml_node node, qsizetype written) {
        // With an empty parent this does nothing; the string table has none and calls childStarts
        // itself.
        if (parent_ && node.parent() == parent_) {
            childStarts(written);
        }
    }
    // A child of the windowed parent starts after `written` bytes.
    void childStarts(qsizetype written) {
        const std::int64_t at = std::int64_t(written);
        // The start of a child is also the end of the one before, whose length is known only now.
        // The first start instead gives the length of everything ahead of the children.
        const bool fits = childFrom_ < 0 ? fit_.opening(at) : fit_.child(at - childFrom_);
        childFrom_ = at;
        require(fits);
    }
    // The part ended after `written` bytes.
    void end(qsizetype written) {
        const std::int64_t total = std::int64_t(written);
        // The last child's length runs to the end of the part, closing tags included, which leaves
        // a tail of 0. With no children the whole part is the tail.
        require(childFrom_ < 0 ? fit_.tail(total) : fit_.child(total - childFrom_) && fit_.tail(0));
    }

private:
    void require(bool fits) const {
        if (fits) [[likely]] {
            return;
        }
        throw xlsxRefusal(
            xlsx::couldNotRepackage,
            {QStringLiteral("%1 would hold %2 that must be read together when the package is opened, more than "
                            "the %3 Tressel reads at a time (a row or an item grows as its characters are "
                            "escaped and its redacted cells are written as the inline text \"%4\"); shorten "
                            "its longest rows or texts, or split the sheet into smaller workbooks, and try again")
                 .arg(part_, readableSize(fit_.largest()), readableSize(cap_), kXlsxRedactedText)});
    }

    QString part_;
    pugi::xml_node parent_;
    // Must stay declared before fit_, whose initializer reads it: members are initialized in the
    // order of their declaration.
    std::int64_t cap_;
    SheetWindowFit fit_;
    std::int64_t childFrom_ = -1;
};

// Renumbers the shared strings that kept cells use. rankedValues_ holds each value node with its
// old index, which is then replaced by its rank among the distinct ones: references 7, 2, 7 give
// the strings 2 and 7 and the ranks 1, 0, 1. A string used by redacted cells alone does not enter
// the table. It needs the fates from buildPlan and must run before the worksheets are written.
void Redactor::rankSharedStrings() {
    std::vector<qsizetype> indexes;  // of every kept reference, in order
    for (size_t s = 0; s < workbook_.sheets().size(); ++s) {
        const size_t referencesFrom = rankedValues_.size();
        SheetWalk walk = walkOf(s);
        collectReferences(workbook_.sheets()[s], indexes,
                          [&](pugi::xml_node cell) { return fateOf(s, walk, cell).has_value(); });
        // Recorded even when the range is empty, and before the early return below, because
        // worksheetPart looks its range up by sheet number.
        sheetReferences_.emplace_back(referencesFrom, rankedValues_.size());
    }
    if (indexes.empty()) {
        return;
    }
    distinctStrings_ = indexes;
    std::sort(distinctStrings_.begin(), distinctStrings_.end());
    distinctStrings_.erase(std::unique(distinctStrings_.begin(), distinctStrings_.end()), distinctStrings_.end());
    for (auto& [value, rank] : rankedValues_) {
        // The index is known to be in the sorted list, so the lower bound is the entry itself and
        // its distance from the start is the rank.
        rank = std::lower_bound(distinctStrings_.begin(), distinctStrings_.end(), rank) - distinctStrings_.begin();
    }
    sharedStringReferences_ = indexes.size();
    for (qsizetype index : distinctStrings_) {
        checkReEmittable(index, QStringLiteral("the rebuilt string table"));
    }
}

// Gathers the string indexes of the cells that stay. isPlanned is asked about each cell, also one
// that holds no string, since in a followed sheet the question itself moves the walk forward;
// asking only about string cells would hand later cells the wrong label numbers.
template <typename IsPlanned>
void Redactor::collectReferences(const XlsxSheet& sheet, std::vector<qsizetype>& indexes, IsPlanned&& isPlanned) {
    walkXmlNodes(sheet.document->document_element(), [&](pugi::xml_node node) {
        if (!isNamed(node, "c")) {
            return true;
        }
        if (isPlanned(node)) {
            return false;
        }
        if (std::string_view(node.attribute("t").value()) == "s") {
            if (const pugi::xml_node value = node.child("v")) {
                const pugi::xml_attribute r = node.attribute("r");
                if (!r) {
                    throw xlsxRefusal(xlsx::cellsWithoutAddresses, {QStringLiteral("sheet \"%1\"").arg(quotedInput(sheet.name))});
                }
                const qsizetype index = sharedStringIndex(value, sheet, r);
                indexes.push_back(index);
                if (value.type() == pugi::node_element) {
                    rankedValues_.emplace_back(value, index);
                }
            }
        }
        return true;
    });
}

// Writes one sheet from its tree. It needs the plan, the sheet's range of ranked values and the
// very tree whose nodes both refer to, so it must run before buildPackage drops that tree.
ZipWriteEntry Redactor::worksheetPart(size_t s, QString name) {
    const XlsxSheet& sheet = workbook_.sheets()[s];
    const size_t redacted = rules_[s].redacted;
    const auto [referencesFrom, referencesTo] = sheetReferences_[s];
    // A sheet parsed inside its own bytes left its archive entry empty:
    // its size is that of the bytes it was parsed in.
    const QByteArray* input = workbook_.entry(sheet.path);
    const qsizetype inputSize = std::max<qsizetype>(input ? input->size() : 0, sheet.source.size());
    // An estimate of the output: the input's size, 24 bytes for each redacted cell and 4096 more.
    // A sheet of 100000 bytes with 50 redacted cells gives 105296.
    DeflatingSink out(kMemberLevel, inputSize + qsizetype(redacted) * 24 + 4096);
    // The writing stops as soon as the sheet passes what its opener
    // reads of one part, rather than at the end of the seal.
    const qint64 cap = xlsx_package::openerLimits().workbook.maxEntryBytes;
    const auto withinCap = [&](const DeflatingSink& sink) {
        if (qint64(sink.size()) > cap) [[unlikely]] {
            throw redactedSheetTooLarge(sheet, redacted, cap);
        }
    };
    out.put(viewOf(kXmlPartDeclaration));
    // Keeps the value element and puts the new rank in place of the old index. A 64-bit number
    // takes at most 20 characters, so it fits the buffer with its terminator.
    const auto writeRanked = [](DeflatingSink& sink, pugi::xml_node value, qsizetype rank) {
        xml_writer::writeStartTag(sink, value, false, false);
        char digits[24];
        const int length = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(rank));
        sink.put(std::string_view(digits, size_t(length)));
        xml_writer::writeEndTag(sink, value);
    };
    const pugi::xml_node root = sheet.document->document_element();
    pugi::xml_node sheetData;
    // Stops at the first sheetData. Without one the handle stays empty, no child is ever reported,
    // and the whole sheet is measured as a tail.
    for (pugi::xml_node child = root.first_child(); child && !sheetData; child = child.next_sibling()) {
        sheetData = isNamed(child, "sheetData") ? child : pugi::xml_node();
    }
    // An end tag is the name and three more characters: sheetData and worksheet take 12 bytes
    // each, 24 together. An absent node counts 0.
    const auto endTag = [](pugi::xml_node node) { return node ? std::int64_t(std::strlen(node.name())) + 3 : 0; };
    WrittenWindows windows(QStringLiteral("the redacted sheet \"%1\"").arg(quotedInput(sheet.name)), sheetData,
                           endTag(sheetData) + endTag(root));
    SheetWalk walk = walkOf(s);
    size_t written = 0;
    // The ranked value of a node: in a followed sheet the nodes come in the
    // order they were ranked, so the next one is the only candidate; otherwise
    // they are looked up by their key.
    const bool inOrder = rules_[s].followed;
    size_t reference = referencesFrom;
    PositionIndex ranked;
    if (!inOrder) {
        ranked.reserveHashed(referencesTo - referencesFrom);
        for (size_t i = referencesFrom; i < referencesTo; ++i) {
            ranked.set(nodeKey(rankedValues_[i].first), std::int64_t(i));
        }
    }
    const auto rankedAt = [&](pugi::xml_node node) -> std::int64_t {
        if (inOrder) {
            // The cursor moves only on a match, so nodes that are not ranked values pass by
            // without losing the place.
            return reference < referencesTo && node == rankedValues_[reference].first ? std::int64_t(reference++) : -1;
        }
        return ranked.find(nodeKey(node));
    };
    writeXmlTree(out, root, false, [&](pugi::xml_node node, DeflatingSink& sink) {
        withinCap(sink);
        windows.at(node, sink.size());
        // The fate comes before the rank, and must be asked for each node so that the walk keeps
        // pace with the tree. A planned cell is written whole as its placeholder; returning true
        // then keeps its old content from being written as well, while false leaves the node to
        // writeXmlTree.
        if (const std::optional<CellFate> fate = fateOf(s, walk, node)) {
            writePlaceholder(sink, node, *fate);
            ++written;
            return true;
        }
        if (const std::int64_t at = rankedAt(node); at >= 0) {
            writeRanked(sink, node, rankedValues_[size_t(at)].second);
            return true;
        }
        return false;
    });
    requireAllStandIns(sheet, written, redacted);
    // The check in the visitor runs before a node is written, so the last node and the closing
    // tags are counted only here.
    withinCap(out);
    windows.end(out.size());
    return deflated(std::move(name), out);
}

// Finishes the compression and moves the result into the entry's asStored. The entry's plain bytes
// stay empty, so they must not be taken for the part's content. A sink that cannot finish stops
// the package.
ZipWriteEntry Redactor::deflated(QString name, DeflatingSink& out) {
    chargeXmlBytes(out.size());
    std::optional<ZipStoredForm> form = out.finish();
    if (!form) {
        throw xlsxRefusal(xlsx::couldNotRepackage,
                          {QStringLiteral("failed to encode the redacted workbook archive")});
    }
    ZipWriteEntry entry{std::move(name), {}, false, kMemberLevel};
    entry.asStored = std::move(form);
    return entry;
}

// Builds the refusal and leaves the throwing to the caller. The number of redacted cells is part
// of the message because a placeholder can take more room than the value it replaces, as when a
// one-digit number becomes inline text.
XlsxDuziException Redactor::redactedSheetTooLarge(const XlsxSheet& sheet, size_t redacted, qint64 cap) const {
    return xlsxRefusal(
        xlsx::couldNotRepackage,
        {QStringLiteral("the redacted sheet \"%1\" would take more than the %2 Tressel reads of one part when it "
                        "opens the package: each of its %3 is written in its place as the inline text \"%4\"; %5")
             .arg(quotedInput(sheet.name), readableSize(cap),
                  readableCount(qint64(redacted), QStringLiteral("redacted cells")), kXlsxRedactedText,
                  xlsxSmallerSealHint(selectedColumnCount(analysis_.selection), QStringLiteral("the sheet")))});
}

// Compares the count from the planning walk with the placeholders really written. A writing walk
// that lost its place would leave a protected value in the sheet, so 11 written of 12 planned is
// refused, with 1 of 12 reported.
void Redactor::requireAllStandIns(const XlsxSheet& sheet, size_t written, size_t planned) {
    if (written != planned) {
        throw xlsxRefusal(xlsx::couldNotRedact,
                          {QStringLiteral("sheet \"%1\": %2 of %3 redacted cells were not replaced by their "
                                          "stand-ins when the worksheet was written")
                               .arg(quotedInput(sheet.name))
                               .arg(planned - written)
                               .arg(planned)});
    }
}

// Writes a new cell instead of editing the old one: only the address and the style number are
// carried over, so the formula, the cached value and other attributes stay behind. C5 with style 3
// and a string reference becomes C5 with style 3, type inlineStr and the text held in the cell
// itself.
template <typename Sink>
void Redactor::writePlaceholder(Sink& out, pugi::xml_node cell, const CellFate& fate) const {
    out.put("<c r=\"");
    out.putEscaped(cell.attribute("r").value(), true);
    if (const pugi::xml_attribute style = cell.attribute("s")) {
        out.put("\" s=\"");
        out.putEscaped(style.value(), true);
    }
    out.put("\" t=\"inlineStr\"><is><t>");
    if (fate.label >= 0) {
        out.putEscaped(utf8(labels_[size_t(fate.label)]), false);
    } else {
        out.putEscaped(redactedText_, false);
    }
    out.put("</t></is></c>");
}

// Writes the kept strings in ascending order of their old index, so that an item's place in the
// table is the rank the cells refer to. Another order would point cells at the wrong text.
QByteArray Redactor::sharedStringsPart() const {
    ByteSink out(qsizetype(4096) + qsizetype(distinctStrings_.size()) * 64);
    out.put(viewOf(kXmlPartDeclaration));
    out.put("<sst xmlns=\"");
    out.putEscaped(utf8(xlsxns::main), true);
    out.put("\" count=\"");
    // Counts the kept references, whereas uniqueCount counts the items: references 7, 2, 7 give 3
    // and 2.
    out.put(std::to_string(sharedStringReferences_));
    out.put("\" uniqueCount=\"");
    out.put(std::to_string(distinctStrings_.size()));
    out.put("\">");
    WrittenWindows windows(QStringLiteral("the rebuilt shared strings (xl/sharedStrings.xml)"), {},
                           std::int64_t(std::strlen("</sst>")));
    for (qsizetype index : distinctStrings_) {
        windows.childStarts(out.size());
        writeXmlTree(out, workbook_.sharedStrings()[size_t(index)], true);
    }
    out.put("</sst>");
    windows.end(out.size());
    return out.take();
}

// Writes a part from its parsed and stripped tree, so the input's own bytes are not passed on.
// Malformed XML becomes a refusal that names the part.
QByteArray Redactor::reserialize(const QByteArray& bytes, const QString& path) const {
    XmlDocument document;
    try {
        document = parseXlsxPart(bytes);
    } catch (const XlsxPartError&) {
        throw xlsxRefusal(xlsx::notValidWorkbook, {path + QStringLiteral(": malformed XML")});
    }
    stripXlsxUnsafeConstructs(document->document_element());
    return writeXmlPart(*document);
}

// Starts from an empty document, so whatever is not copied here is dropped. The children follow
// the order the spreadsheet schema sets: workbookPr, sheets, definedNames, calcPr. Without an
// input part the handles are empty, and only the sheets and the recalculation request are written.
QByteArray Redactor::workbookPart() const {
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
            // The new root declares just the main namespace and r, so an attribute with some other
            // prefix would be undeclared there; prefixed attributes and namespace declarations are
            // therefore left out.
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
        // The old entries are matched by position. A sheet beyond their end gets no state, which
        // the format reads as visible.
        if (size_t(sheet.index) < inputSheets.size()) {
            if (pugi::xml_attribute state = inputSheets[size_t(sheet.index)].attribute("state")) {
                entry.append_attribute("state").set_value(state.value());
            }
        }
        // Must equal the id that relationshipsPart gives the sheet, rId1 for index 0. This holds
        // only while buildPackage lists the sheets first, in index order, in workbookRels.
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
    // Cached formula results may no longer agree with cells that now hold placeholders, so the
    // program that opens the file is asked to calculate everything again.
    root.append_child("calcPr").append_attribute("fullCalcOnLoad").set_value("1");
    QByteArray part = writeXmlPart(document);
    // Past an admitted part's size the opener reads this part only a few
    // defined names at a time, with the sheets before them: one that
    // escaping grew past what it takes at a time stops the seal here.
    const qint64 cap = xlsx_package::admittedWorkbookLimits().maxEntryBytes;
    // A part within the cap skips this trial. The feed serves only to show whether the part gets
    // through: its callback keeps nothing and lets the reading go on.
    if (part.size() > cap) {
        SheetWindowFeed windows(std::min<std::int64_t>(sheetWindowBytes(), cap / 4), cap, false,
                                [](const SheetWindow&) { return true; }, WindowedChildren::DefinedNames);
        if (!windows.feed(std::string_view(part.constData(), size_t(part.size()))) || !windows.finish()) {
            throw xlsxRefusal(
                xlsx::couldNotRepackage,
                {QStringLiteral("the rebuilt workbook part (xl/workbook.xml) would hold %1 that Tressel cannot "
                                "read a few defined names at a time when it opens the package; Tressel reads at "
                                "most %2 of such a part; shorten its longest defined names, and try again")
                     .arg(readableSize(part.size()), readableSize(cap))});
        }
    }
    return part;
}

// Ids run from rId1 in the order given, so the order matters to callers: an id written elsewhere,
// as in workbookPart, has to match the entry's place in this list.
QByteArray Redactor::relationshipsPart(const std::vector<std::pair<QString, QString>>& entries) {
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

// Needs the plan and the ranked strings. An optional part has to appear in the content types, the
// relationships and the members, or in none of them, and the same pointers and the sst flag guard
// all three. It works once per workbook, since it drops each sheet's tree on the way.
std::vector<ZipWriteEntry> Redactor::buildPackage() {
    const bool sst = !distinctStrings_.empty();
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
    // The two defaults cover relationship files and plain XML by extension. Parts with a type of
    // their own need an override, named from the package root with a leading slash.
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

    // Targets are relative to the part that owns the list: the package root here, the xl folder
    // for workbookRels, which is why a sheet is worksheets/sheet1.xml there.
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
    const auto add = [&members](QString name, QByteArray bytes) {
        members.push_back({std::move(name), std::move(bytes), false, kMemberLevel});
    };
    add(QStringLiteral("[Content_Types].xml"), writeXmlPart(types));
    add(QStringLiteral("_rels/.rels"), relationshipsPart(packageRels));
    if (core) add(QStringLiteral("docProps/core.xml"), reserialize(*core, "docProps/core.xml"));
    if (app) add(QStringLiteral("docProps/app.xml"), reserialize(*app, "docProps/app.xml"));
    add(QStringLiteral("xl/workbook.xml"), workbookPart());
    add(QStringLiteral("xl/_rels/workbook.xml.rels"), relationshipsPart(workbookRels));
    for (size_t s = 0; s < workbook_.sheets().size(); ++s) {
        members.push_back(
            worksheetPart(s, QStringLiteral("xl/worksheets/sheet%1.xml").arg(workbook_.sheets()[s].index + 1)));
        // Nothing after reads the worksheet: its tree and the bytes it
        // was parsed in go before the next part is made.
        XlsxSheet& written = workbook_.sheets()[s];
        // The sheet's nodes in rankedValues_ are invalid from here on and must not be used again.
        // The string table can still be written afterwards, because it reads
        // workbook_.sharedStrings() and not the sheets.
        written.document.reset();
        written.source = QByteArray();
    }
    if (sst) add(QStringLiteral("xl/sharedStrings.xml"), sharedStringsPart());
    if (styles) add(QStringLiteral("xl/styles.xml"), reserialize(*styles, "xl/styles.xml"));
    if (theme) add(QStringLiteral("xl/theme/theme1.xml"), *theme);
    return members;
}

}  // namespace xlsx_redaction

using namespace xlsx_redaction;


// Collects its lines from two sources: the children of the input's workbook part, and what was
// recorded for each sheet in stripped. It does not look at the rebuilt parts, so its tables must
// be kept in step with what workbookPart copies.
QStringList xlsxNotKept(const XlsxWorkbook& workbook) {
    QStringList lines;
    // The workbook part's settings that the rebuilt part leaves out (it keeps
    // the sheets with their visibility, the workbook properties and the
    // defined names, and asks for a recalculation; the program version and
    // the path the file was saved at are not worth a line).
    static const std::vector<std::pair<std::string_view, QString>> named = {
        {"workbookProtection", QStringLiteral("the workbook's protection (and its password)")},
        {"fileSharing", QStringLiteral("\"read-only recommended\" and the password to modify")},
        {"bookViews", QStringLiteral("the workbook's views (the active sheet, the window's size and place)")},
        {"customWorkbookViews", QStringLiteral("the custom views")},
        {"externalReferences", QStringLiteral("the links to other workbooks")},
        {"pivotCaches", QStringLiteral("the pivot table caches")},
        {"extLst", QStringLiteral("the workbook's extension list")},
    };
    // Known children that give no line. One found in neither table is named under the other
    // settings, so an unlisted setting still shows up.
    static const std::vector<std::string_view> unremarked = {"sheets", "workbookPr", "definedNames", "calcPr",
                                                             "fileVersion", "AlternateContent", "revisionPtr"};
    if (const QByteArray* bytes = workbook.entry(QStringLiteral("xl/workbook.xml"))) {
        XmlDocument input = parseXlsxPart(*bytes);
        QStringList others;
        for (pugi::xml_node child : input->document_element().children()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            // Compared without the prefix, so an element written as x:bookViews is found as
            // bookViews.
            const std::string_view local = localNameOf(child);
            const auto known = std::find_if(named.begin(), named.end(), [&](const auto& entry) { return entry.first == local; });
            if (known != named.end()) {
                if (!lines.contains(known->second)) {
                    lines.append(known->second);
                }
            } else if (std::find(unremarked.begin(), unremarked.end(), local) == unremarked.end()) {
                const QString name = quotedInput(QString::fromUtf8(local));
                // Each name is listed once and the list ends at 16, which keeps the line readable
                // however many unknown children the part holds.
                if (!others.contains(name) && others.size() < 16) {
                    others.append(name);
                }
            }
        }
        if (!others.isEmpty()) {
            lines.append(QStringLiteral("the workbook's other settings (%1)").arg(others.join(QStringLiteral(", "))));
        }
    }
    // What each sheet's strip took.
    static const std::vector<std::pair<QString, QString>> extensions = {
        {QStringLiteral("dataValidations"), QStringLiteral("data validation lists")},
        {QStringLiteral("conditionalFormattings"), QStringLiteral("conditional formatting")},
        {QStringLiteral("sparklineGroups"), QStringLiteral("sparklines")},
        {QStringLiteral("slicerList"), QStringLiteral("slicers")},
        {QStringLiteral("timelineRefs"), QStringLiteral("timelines")},
    };
    for (const XlsxSheet& sheet : workbook.sheets()) {
        const XlsxStripped& stripped = sheet.stripped;
        const QString on = QStringLiteral(" on sheet \"%1\"").arg(quotedInput(sheet.name));
        // The rows are mentioned only if the filter hid some: 0 adds nothing, 1 takes the singular
        // wording, and 5 is given as a count.
        if (stripped.filters > 0) {
            lines.append(QStringLiteral("the filter") + on +
                         (stripped.rowsShown > 0
                              ? (stripped.rowsShown == 1 ? QStringLiteral(" (the row it hid is shown)")
                                                         : QStringLiteral(" (the %1 it hid are shown)")
                                                               .arg(readableCount(stripped.rowsShown,
                                                                                  QStringLiteral("rows"))))
                              : QString()));
        }
        if (!stripped.extensions.isEmpty()) {
            QStringList held;
            for (const QString& name : stripped.extensions) {
                // A name without an entry in the table is shown as it was recorded, so an
                // unfamiliar extension is still reported.
                const auto known = std::find_if(extensions.begin(), extensions.end(),
                                                [&](const auto& entry) { return entry.first == name; });
                held.append(known != extensions.end() ? known->second : name);
            }
            lines.append(QStringLiteral("the extension list") + on + QStringLiteral(", with its ") +
                         held.join(QStringLiteral(", ")));
        }
        if (stripped.alternatives > 0) {
            lines.append(QStringLiteral("the content kept for other programs (markup-compatibility alternatives)") + on);
        }
        if (stripped.codeName) {
            lines.append(QStringLiteral("the code name that ties") + on.mid(4) + QStringLiteral(" to macro code"));
        }
    }
    return lines;
}

}  // namespace tressel
