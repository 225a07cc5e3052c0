/*
 * Checks a parsed workbook against what redaction supports and throws one refusal that gathers the
 * problems found. admitXlsxWorkbook parses the bytes and calls runPreflight, which goes through
 * the archive entries, the sheet names, the worksheets, their relationship parts and then the
 * remaining parts. These checks share one RefusalLines and go on after a problem. For a worksheet,
 * validatePart runs the allow-list walk of SchemaValidator, and validateAddressUniqueness then
 * looks for repeated rows and cells. When another program wrote the workbook, groupedByWriter
 * condenses the finished lines and so depends on their wording.
 */
#include "excel/xlsx_preflight.h"

#include "excel/xlsx_allow_lists.h"
#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_position_index.h"
#include "excel/xlsx_work.h"
#include "excel/xlsx_xml_part.h"
#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <cstdint>
#include <optional>

#include <string>
#include <unordered_map>

namespace tressel {

namespace {

// A name or value of the input as a refusal line quotes it.
QString utf8(std::string_view text) { return quotedInput(text); }

QString nodeKind(pugi::xml_node node) {
    switch (node.type()) {
    case pugi::node_comment: return QStringLiteral("comment");
    case pugi::node_pi: return QStringLiteral("processing instruction");
    case pugi::node_doctype: return QStringLiteral("document type");
    case pugi::node_pcdata: return QStringLiteral("text");
    case pugi::node_cdata: return QStringLiteral("character data");
    case pugi::node_declaration: return QStringLiteral("declaration");
    default: return QStringLiteral("unknown");
    }
}

// The " - " is more than punctuation: groupedByWriter takes a line that contains it to carry its
// own remedy and keeps it ungrouped. Without a hint the suffix is empty.
QString hintSuffix(std::string_view local) {
    const QString hint = xlsxRemedyHint(local);
    return hint.isEmpty() ? QString() : QStringLiteral(" - ") + hint;
}

// One validation of one part against its allow-list; no recursion on the
// part's depth.
class SchemaValidator {
public:
    // The list and the problems are held by reference, so both must outlive the validator;
    // validatePart uses it as a temporary within one statement.
    SchemaValidator(const XlsxAllowList& list, QString constructLabel, QString partLabel, RefusalLines& problems)
        : list_(list), constructLabel_(std::move(constructLabel)), partLabel_(std::move(partLabel)),
          problems_(problems) {}

    // Walks the tree depth first with its own stack of frames. Each turn either takes the top
    // frame's next child or, with none left, closes that element. A root that enter refuses ends
    // the check, with nothing below it looked at.
    void validate(pugi::xml_node root) {
        std::vector<Frame> frames;
        if (!enter(root, frames)) {
            return;
        }
        XlsxWorkTally tally;
        while (!frames.empty()) {
            tally.add();
            Frame& frame = frames.back();
            pugi::xml_node child = frame.next;
            if (!child) {
                leave(frame);
                unbindTo(frame.bindingMark);
                frames.pop_back();
                continue;
            }
            // The frame moves on before anything else: the turns that end in continue would
            // otherwise meet the same child forever, and enter below may reallocate the stack and
            // leave this reference dangling.
            frame.next = child.next_sibling();
            if (child.type() != pugi::node_element) {
                continue;
            }
            const std::string_view local = localNameOf(child);
            // As a child of any element walked, these three are passed over with everything below
            // them and without a line, before the allow-list is asked.
            if (local == "extLst" || local == "AlternateContent" || local == "autoFilter") {
                continue;
            }
            const XlsxElementRule& rule = list_.elements[size_t(frame.id)];
            const int childId = list_.find(local);
            // A child must be both known to the list and allowed under this parent. Otherwise it
            // gets one line and is not entered, so its descendants add none.
            if (childId < 0 || !rule.allowsChild(childId)) {
                add([&] {
                    return QStringLiteral("unsupported element <%1> inside <%2> in %3%4")
                        .arg(quotedInput(local), quotedInput(rule.name), partLabel_, hintSuffix(local));
                },
                    QStringLiteral(" more unsupported elements in "));
                continue;
            }
            // Counted before enter, so a child that enter refuses for its namespace still counts
            // toward the cell's combination check.
            if (rule.name == "c") {
                if (local == "f") {
                    ++frame.counts[0];
                } else if (local == "v") {
                    ++frame.counts[1];
                } else if (local == "is") {
                    ++frame.counts[2];
                }
            }
            enter(child, frames);
        }
    }

private:
    // An element whose children are being walked. bindingMark is the number of bindings before its
    // own declarations, next is the child for the coming turn, and id is never negative, because
    // enter pushes only elements found in the list.
    struct Frame {
        pugi::xml_node element;
        int id;
        size_t bindingMark;
        pugi::xml_node next;
        int counts[3] = {0, 0, 0};  // f, v, is
    };

    // A problem of the kind `more` names (the words after the count of those
    // not listed, before the part).
    template <typename MakeLine>
    void add(MakeLine&& makeLine, const QString& more) {
        problems_.add(std::forward<MakeLine>(makeLine), more + partLabel_);
    }

    // The namespace a prefix is bound to in scope ("" prefix: the default);
    // nothing when unbound or undeclared.
    std::optional<std::string_view> resolve(std::string_view prefix) const {
        if (prefix == "xml") {
            return std::string_view("http://www.w3.org/XML/1998/namespace");
        }
        const auto found = inScope_.find(prefix);
        // A declaration with an empty value, xmlns="", takes the default namespace away. Its
        // binding stays on the stack to hide the outer one, but reads as nothing.
        if (found == inScope_.end() || bindings_[found->second].uri.empty()) {
            return std::nullopt;
        }
        return std::string_view(bindings_[found->second].uri);
    }

    // Declarations in scope: each prefix's latest binding is found at once,
    // however many the part declares, and leaving an element gives back the
    // bindings its declarations shadowed.
    void bind(std::string prefix, std::string uri) {
        // The prefix is copied into the map before it is moved into the binding. A new prefix
        // finds kUnbound in its slot, a known one the index it had. With a prefix bound at index 0
        // and declared again at index 1, the new binding records 0 and the map then says 1.
        const auto [slot, fresh] = inScope_.try_emplace(prefix, kUnbound);
        bindings_.push_back({std::move(prefix), std::move(uri), slot->second});
        slot->second = bindings_.size() - 1;
    }
    void unbindTo(size_t mark) {
        // Undoes bind in reverse order. In the example there, unbindTo(1) removes index 1 and puts
        // 0 back in the map; unbindTo(0) then finds kUnbound and erases the prefix.
        while (bindings_.size() > mark) {
            const Binding& binding = bindings_.back();
            if (binding.shadowed == kUnbound) {
                inScope_.erase(inScope_.find(binding.prefix));
            } else {
                inScope_.find(binding.prefix)->second = binding.shadowed;
            }
            bindings_.pop_back();
        }
    }

    // Steps before the children: namespace, allowed at all, attributes,
    // text. Pushes a frame when the element's children are to be looked at.
    bool enter(pugi::xml_node element, std::vector<Frame>& frames) {
        const size_t mark = bindings_.size();
        // Declarations come first because they already apply to the element that carries them: an
        // element x:worksheet may bind x in its own xmlns:x attribute.
        for (pugi::xml_attribute attribute : element.attributes()) {
            const std::string_view name = attribute.name();
            if (name == "xmlns") {
                bind(std::string(), attribute.value());
            } else if (writtenPrefix(attribute.name()) == "xmlns") {
                bind(std::string(writtenLocal(attribute.name())), attribute.value());
            }
        }
        const std::string_view local = localNameOf(element);
        const std::string_view prefix = writtenPrefix(element.name());
        const int id = list_.find(local);

        // The element's namespace.
        const std::optional<std::string_view> actual = resolve(prefix);
        // A list with one main namespace expects it of each element; otherwise the element's own
        // rule says which. For an unknown name on a list without one, nothing is expected: a bound
        // namespace is refused as foreign, and an absent one passes on to the allow-list step.
        std::optional<QString> expected = list_.mainNamespace;
        if (!expected && id >= 0) {
            expected = list_.elements[size_t(id)].namespaceUri;
        }
        bool accepted = false;
        if (actual) {
            accepted = expected && utf8Equals(*actual, *expected);
        } else if (list_.mainNamespace) {
            // Unprefixed without any namespace in scope reads as the main one.
            accepted = prefix.empty();
        } else {
            accepted = !expected;
        }
        if (!accepted) {
            const QString shown = actual            ? quotedInput(*actual)
                                  : !prefix.empty() ? quotedInput(prefix)
                                                    : QStringLiteral("null");
            add([&] {
                return QStringLiteral("foreign-namespace element <%1> (%2) in %3")
                    .arg(quotedInput(local), shown, partLabel_);
            },
                QStringLiteral(" more foreign-namespace elements in "));
            // No frame is pushed on this path, so nothing later would undo the element's
            // declarations; they are given back here.
            unbindTo(mark);
            return false;
        }

        // The element is on the allow-list.
        if (id < 0) {
            // Only a root comes this far with an unknown name, since validate looks a child's name
            // up before it calls enter. That is why the construct label is used nowhere else.
            add([&] {
                return QStringLiteral("unsupported %1 <%2> in %3%4")
                    .arg(constructLabel_, quotedInput(local), partLabel_, hintSuffix(local));
            },
                QStringLiteral(" more unsupported %1s in ").arg(constructLabel_));
            unbindTo(mark);
            return false;
        }
        const XlsxElementRule& rule = list_.elements[size_t(id)];

        // Its attributes.
        for (pugi::xml_attribute attribute : element.attributes()) {
            const std::string_view name = attribute.name();
            const std::string_view attributePrefix = writtenPrefix(attribute.name());
            if (name == "xmlns" || attributePrefix == "xmlns") {
                // A declaration is judged by the pair of prefix and URI: the list must have this
                // prefix, the empty one for plain xmlns, and give it this very URI. The first
                // entry with the prefix decides.
                const QString declared = name == "xmlns" ? QString() : utf8(writtenLocal(attribute.name()));
                bool allowed = false;
                for (const auto& [allowedPrefix, uri] : list_.prefixes) {
                    if (allowedPrefix == declared) {
                        allowed = utf8Equals(attribute.value(), uri);
                        break;
                    }
                }
                if (!allowed) {
                    add([&] {
                        return QStringLiteral("unsupported namespace declaration %1=\"%2\" on <%3>, in %4")
                            .arg(quotedInput(name), quotedInput(attribute.value()), quotedInput(local), partLabel_);
                    },
                        QStringLiteral(" more unsupported namespace declarations in "));
                }
                continue;
            }
            // Stays null for an attribute that is not allowed here, which includes one whose
            // prefix has no binding. An attribute without a prefix is in no namespace, even under
            // a default one, so the element's own rule covers it.
            const XlsxValueShape* shape = nullptr;
            if (attributePrefix.empty()) {
                shape = rule.attributeShape(name);
            } else if (const std::optional<std::string_view> uri = resolve(attributePrefix)) {
                const std::string_view attributeLocal = writtenLocal(attribute.name());
                for (const XlsxForeignAttribute& foreign : xlsxKnownForeignAttributes()) {
                    if (foreign.local != attributeLocal || !utf8Equals(*uri, foreign.namespaceUri)) {
                        continue;
                    }
                    // An entry without elements holds for every element. The first entry that fits
                    // both name and namespace settles the matter, even when it does not list this
                    // element; a later one is not tried.
                    bool onElement = foreign.elements.empty();
                    for (const std::string& allowed : foreign.elements) {
                        onElement = onElement || allowed == local;
                    }
                    if (onElement) {
                        shape = foreign.shape;
                    }
                    break;
                }
            }
            if (!shape) {
                add([&] {
                    return QStringLiteral("unsupported attribute %1 on <%2>, in %3")
                        .arg(quotedInput(name), quotedInput(local), partLabel_);
                },
                    QStringLiteral(" more unsupported attributes in "));
            } else if (!shape->matches(attribute.value())) {
                add([&] {
                    return QStringLiteral("attribute %1 on <%2> has an unexpected value shape, in %3")
                        .arg(quotedInput(name), quotedInput(local), partLabel_);
                },
                    QStringLiteral(" more attributes with an unexpected value shape in "));
            }
        }

        // Its text and other nodes.
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
            const pugi::xml_node_type type = child.type();
            if (type == pugi::node_element) {
                continue;
            }
            if (type == pugi::node_pcdata || type == pugi::node_cdata) {
                // Blank text between elements is layout and passes; only an element marked
                // textBearing may hold more.
                if (!rule.textBearing && !isBlankText(fromXml(child.value()))) {
                    add([&] {
                        return QStringLiteral("unexpected text inside <%1> in %2").arg(quotedInput(local), partLabel_);
                    },
                        QStringLiteral(" more elements with unexpected text in "));
                }
                continue;
            }
            add([&] {
                return QStringLiteral("unsupported XML node (%1) inside <%2> in %3")
                    .arg(nodeKind(child), quotedInput(local), partLabel_);
            },
                QStringLiteral(" more unsupported XML nodes in "));
        }
        // Problems with attributes or text do not keep the children from being walked, so both are
        // reported in the same run. Only a foreign namespace or an unknown name stops earlier.
        frames.push_back({element, id, mark, element.first_child()});
        return true;
    }

    // Steps after the children: the once-only children and the combination
    // of a cell.
    void leave(const Frame& frame) {
        const XlsxElementRule& rule = list_.elements[size_t(frame.id)];
        if (rule.name != "c") {
            return;
        }
        const bool inlineString = std::string_view(frame.element.attribute("t").value()) == "inlineStr";
        const bool hasF = frame.counts[0] > 0;
        const bool hasV = frame.counts[1] > 0;
        const bool hasIs = frame.counts[2] > 0;
        const bool repeated = frame.counts[0] >= 2 || frame.counts[1] >= 2 || frame.counts[2] >= 2;
        // What passes is, for example, one f with one v in a plain cell, or a single is with
        // t="inlineStr"; an empty cell passes with either.
        if (!repeated && !(hasIs && !inlineString) && !(hasV && inlineString) && !(hasV && hasIs) && !(hasF && hasIs)) {
            return;
        }
        const pugi::xml_attribute r = frame.element.attribute("r");
        const QString at = r ? QStringLiteral(" at ") + quotedInput(r.value()) : QString();
        const QString more = QStringLiteral(" more cells with repeated or conflicting contents in ");
        const char* names[] = {"f", "v", "is"};
        // One cell can bring several lines, since the checks do not exclude each other: a cell
        // with t="inlineStr", one v and one is gets two, one for the v under that type and one for
        // the pair.
        for (int i = 0; i < 3; ++i) {
            if (frame.counts[i] >= 2) {
                add([&] {
                    return QStringLiteral("<c>%1 carries %2 <%3> elements where only one is allowed, in %4")
                        .arg(at, QString::number(frame.counts[i]), QString::fromLatin1(names[i]), partLabel_);
                },
                    more);
            }
        }
        const QString cell = QStringLiteral("<c>") + at;
        if (hasIs && !inlineString) {
            add([&] {
                return QStringLiteral("%1 holds an inline string without t=\"inlineStr\", in %2").arg(cell, partLabel_);
            }, more);
        }
        if (hasV && inlineString) {
            add([&] {
                return QStringLiteral("%1 is t=\"inlineStr\" but holds a <v>, in %2").arg(cell, partLabel_);
            }, more);
        }
        if (hasV && hasIs) {
            add([&] {
                return QStringLiteral("%1 holds both a <v> and an <is>, in %2").arg(cell, partLabel_);
            }, more);
        }
        if (hasF && hasIs) {
            add([&] {
                return QStringLiteral("%1 holds both an <f> and an <is>, in %2").arg(cell, partLabel_);
            }, more);
        }
    }

    const XlsxAllowList& list_;
    QString constructLabel_;
    QString partLabel_;
    RefusalLines& problems_;
    struct Binding {
        std::string prefix;
        std::string uri;
        size_t shadowed;  // the prefix's binding before this one, or kUnbound
    };
    // With is_transparent here and in equal_to, find takes a string_view and builds no string. The
    // standard gives a string and a view of the same text the same hash, which the lookup relies
    // on.
    struct PrefixHash {
        using is_transparent = void;
        size_t operator()(std::string_view prefix) const { return std::hash<std::string_view>{}(prefix); }
    };
    static constexpr size_t kUnbound = SIZE_MAX;
    std::vector<Binding> bindings_;
    // Each prefix in scope, with the index in bindings_ of its innermost declaration.
    std::unordered_map<std::string, size_t, PrefixHash, std::equal_to<>> inScope_;
};

// Judges what stands beside the root element, which SchemaValidator never sees: the declaration's
// attributes, stray text and other nodes. Blank text passes; a comment or a document type gets a
// line.
void validateDocumentNodes(const pugi::xml_document& document, const QString& part, RefusalLines& problems) {
    const QString more = QStringLiteral(" more unsupported XML nodes or declaration attributes outside the root "
                                        "element in ") +
                         part;
    int elements = 0;
    for (pugi::xml_node node : document.children()) {
        switch (node.type()) {
        case pugi::node_element:
            ++elements;
            break;
        case pugi::node_declaration:
            for (pugi::xml_attribute attribute : node.attributes()) {
                const XlsxValueShape* shape = xlsxDeclarationShape(attribute.name());
                if (!shape || !shape->matches(attribute.value())) {
                    problems.add([&] {
                        return QStringLiteral("unsupported XML declaration attribute %1 in %2")
                            .arg(quotedInput(attribute.name()), part);
                    },
                                 more);
                }
            }
            break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
            if (isBlankText(fromXml(node.value()))) {
                break;
            }
            [[fallthrough]];
        default:
            problems.add([&] {
                return QStringLiteral("unsupported XML node (%1) outside the root element in %2")
                    .arg(nodeKind(node), part);
            },
                more);
            break;
        }
    }
    if (elements != 1) {
        problems.add([&] {
            return QStringLiteral("%1 must contain exactly one root element").arg(part);
        });
    }
}

void validatePart(const pugi::xml_document& document, const XlsxAllowList& list, const QString& constructLabel,
                  const QString& part, RefusalLines& problems) {
    validateDocumentNodes(document, part, problems);
    // With several elements at the top this is the first, and with none the walk is left out; the
    // count above has already given its line in both cases.
    if (pugi::xml_node root = document.document_element()) {
        SchemaValidator(list, constructLabel, part, problems).validate(root);
    }
}

// Takes digits alone: no sign, no blank, no decimal point, and nothing for empty text. Leading
// zeros are allowed, so 007 gives 7.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : text) {
        // The test comes before the multiplication so that the value never overflows. At
        // 922337203685477580 a last digit 7 passes, which gives INT64_MAX, but for 8 the bound
        // falls to 922337203685477579 and the number is refused.
        if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// A cell's address as the index reads it: the column letters (none when
// the address is not letters then digits) and the row, its leading zeros
// passed over (none when beyond reading).
struct CellAddress {
    size_t letters = 0;
    // Where the row's digits begin once leading zeros are passed over: an offset into the text,
    // not a count. For A007 it is 3.
    size_t digits = 0;
    std::uint64_t column = 0;
    std::optional<std::int64_t> row;
};

CellAddress readAddress(std::string_view written) {
    CellAddress address;
    size_t letters = 0;
    while (letters < written.size() && written[letters] >= 'A' && written[letters] <= 'Z') {
        // 64 is one below 'A', which makes the letters digits from 1 to 26: AB gives 1 * 26 + 2 =
        // 28.
        address.column = address.column * 26 + std::uint64_t(written[letters] - 64);
        ++letters;
    }
    // No address: no letters, more than three, or nothing after them. The zero letters of the
    // empty result are the sign the callers test.
    if (letters == 0 || letters > 3 || letters == written.size()) {
        return CellAddress{};
    }
    address.letters = letters;
    address.digits = letters;
    // The last character is never skipped, so A0 keeps its zero and has row 0.
    while (address.digits + 1 < written.size() && written[address.digits] == '0') {
        ++address.digits;
    }
    address.row = wholeNumber(written.substr(address.digits));
    return address;
}

void validateAddressUniqueness(const pugi::xml_document& document, const QString& part, RefusalLines& problems) {
    // One walk over the elements, without a list of them (a large sheet has
    // hundreds of thousands of cells); the rows' problems come before the
    // cells'. Each index keeps the first element's r as written, its pointer
    // being the value (user-space addresses are positive).
    const auto writtenAt = [](std::int64_t value) { return reinterpret_cast<const char*>(std::intptr_t(value)); };
    // The pointers stay good because the document is not changed while the indexes live, and being
    // positive they cannot be mistaken for the -1 that PositionIndex gives for a new key.
    const auto valueOf = [](const char* written) { return std::int64_t(reinterpret_cast<std::intptr_t>(written)); };
    // Row number -> the first row with it.
    PositionIndex rows;
    // Canonical address -> the first cell with it: row and column number
    // packed when the row fits, else the canonical text.
    PositionIndex cells;
    // Cells whose row is too large to pack, by canonical text. Their rows are at least 2^48 and
    // those in the packed index are below it, so the two never need comparing.
    std::unordered_map<std::string, const char*> largeRows;
    // The rows' problems come before the cells'.
    RefusalLines rowProblems;
    RefusalLines cellProblems;
    const QString rowsMore = QStringLiteral(" more rows share an index with an earlier row in ") + part;
    const QString cellsMore =
        QStringLiteral(" more cells share an address with an earlier cell or have a row number beyond reading in ") +
        part;
    const auto visitRow = [&](pugi::xml_node row) {
        // A missing r reads as an empty string, and a row without a whole number is passed over
        // here. 5 and 05 give the same key and are reported as sharing an index.
        const char* written = row.attribute("r").value();
        if (const std::optional<std::int64_t> number = wholeNumber(written)) {
            const std::int64_t seen = rows.insert(std::uint64_t(*number), valueOf(written));
            if (seen < 0) {
                return;
            }
            rowProblems.add([&] {
                return QStringLiteral("two rows share the index %1 (written \"%2\" and \"%3\") in %4; the "
                                      "workbook is ambiguous")
                    .arg(QString::number(*number), quotedInput(writtenAt(seen)), quotedInput(written), part);
            },
                            rowsMore);
        }
    };
    // A packed key has the row above 15 bits of column. The largest column, 18278 for ZZZ, is
    // below 32768, and a row under 2^48 shifted by 15 stays within 63 bits, so different addresses
    // give different keys.
    constexpr std::int64_t kLargeRow = std::int64_t(1) << 48;
    // While the cells' keys only rise (document order, as every writer
    // writes a sheet), none can repeat an earlier one and none is kept: a
    // sheet of millions of cells holds no index of them. The first key that
    // does not rise makes the index of the cells before it, met again in the
    // same walk, and every cell after is looked up in it.
    bool ascending = true;
    std::uint64_t lastKey = 0;
    size_t ascendingKeys = 0;
    // Makes up for the cells that were let through without being kept. It must skip exactly what
    // visitCell skips before it counts a cell; otherwise the count runs out at another cell, and
    // the index would miss one or take in the current one.
    const auto indexAscendingCells = [&] {
        cells.reserve(ascendingKeys);
        size_t left = ascendingKeys;
        forEachXmlElement(document.document_element(), [&](pugi::xml_node element) {
            if (left == 0 || !isNamed(element, "c")) {
                return;
            }
            const char* writtenText = element.attribute("r").value();
            const CellAddress address = readAddress(writtenText);
            if (address.letters == 0 || !address.row || *address.row >= kLargeRow) {
                return;
            }
            cells.insert((std::uint64_t(*address.row) << 15) | address.column, valueOf(writtenText));
            --left;
        });
    };
    const auto visitCell = [&](pugi::xml_node cell) {
        const char* writtenText = cell.attribute("r").value();
        const std::string_view written = writtenText;
        const CellAddress address = readAddress(written);
        if (address.letters == 0) {
            return;
        }
        const size_t letters = address.letters;
        const size_t digits = address.digits;
        const std::uint64_t column = address.column;
        const std::optional<std::int64_t> row = address.row;
        if (!row) {
            cellProblems.add([&] {
                return QStringLiteral("cell %1 has a row number beyond the range Tressel can read, in %2")
                    .arg(quotedInput(written), part);
            },
                             cellsMore);
            return;
        }
        const char* first = nullptr;
        if (*row < kLargeRow) {
            const std::uint64_t key = (std::uint64_t(*row) << 15) | column;
            if (ascending) {
                // An equal key does not rise either, so an immediate repeat is caught too. For A1,
                // B1, A1 the keys are 32769, 32770 and 32769: the third ends the rising run, the
                // first two are indexed, and insert then finds the first A1.
                if (ascendingKeys == 0 || key > lastKey) {
                    lastKey = key;
                    ++ascendingKeys;
                    return;
                }
                ascending = false;
                indexAscendingCells();
            }
            // The cell that broke the order is looked up here as well, after the index of those
            // before it is made; the other way round, it would count as the first.
            const std::int64_t seen = cells.insert(key, valueOf(writtenText));
            if (seen < 0) {
                return;
            }
            first = writtenAt(seen);
        } else {
            std::string canonical(written.substr(0, letters));
            canonical.append(written.substr(digits));
            const auto [found, inserted] = largeRows.emplace(std::move(canonical), writtenText);
            if (inserted) {
                return;
            }
            first = found->second;
        }
        // Built anew for the line, since the string of the branch above has been moved into the
        // map and the packed branch has none.
        QByteArray canonical(written.data(), qsizetype(letters));
        canonical.append(written.data() + digits, qsizetype(written.size() - digits));
        cellProblems.add([&] {
            return QStringLiteral("two cells share the address %1 (written \"%2\" and \"%3\") in %4; the "
                                  "workbook is ambiguous")
                .arg(quotedInput(std::string_view(canonical.constData(), size_t(canonical.size()))),
                     quotedInput(first), quotedInput(written), part);
        },
                         cellsMore);
    };
    XlsxWorkTally tally;
    forEachXmlElement(document.document_element(), [&](pugi::xml_node element) {
        tally.add();
        if (isNamed(element, "row")) {
            visitRow(element);
        } else if (isNamed(element, "c")) {
            visitCell(element);
        }
    });
    problems.add(rowProblems);
    problems.add(cellProblems);
}

// Turns xl/worksheets/sheet1.xml into xl/worksheets/_rels/sheet1.xml.rels. For a path without a
// slash, lastIndexOf gives -1 and the result starts with _rels/.
QString relationshipsPathOf(const QString& partPath) {
    const qsizetype slash = partPath.lastIndexOf(QLatin1Char('/'));
    return partPath.left(slash + 1) + QStringLiteral("_rels/") + partPath.mid(slash + 1) + QStringLiteral(".rels");
}

// Parses one part of the archive; a failure is one problem.
XmlDocument parseForPreflight(const QByteArray& bytes, const QString& part, RefusalLines& problems) {
    // Null tells the caller to pass over this part and go on, so one broken part does not hide the
    // problems of the others.
    try {
        return parseXlsxPart(bytes);
    } catch (const XlsxPartError& error) {
        problems.add(xlsxPartFaultLine(part, error));
        return nullptr;
    }
}

bool isAsciiSheetName(const QString& name) {
    if (name.isEmpty()) {
        return false;
    }
    for (QChar c : name) {
        // The printable ASCII range, space to tilde, without the control characters and DEL.
        // Within it toLower changes only A to Z, which the comparison in checkSheetNames relies
        // on.
        if (c.unicode() < 0x20 || c.unicode() > 0x7E) {
            return false;
        }
    }
    return true;
}

// The program that wrote the workbook when it is not Microsoft Excel: the
// name its document properties give (up to a "/" and its version), or
// nothing. Excel's own, and openpyxl's and xlsxwriter's (which write
// "Microsoft Excel"), give nothing.
std::optional<QString> otherWriterOf(const XlsxWorkbook& workbook) {
    const QByteArray* bytes = workbook.entry(QStringLiteral("docProps/app.xml"));
    if (!bytes) {
        return std::nullopt;
    }
    XmlDocument document;
    try {
        document = parseXlsxPart(*bytes);
    } catch (const XlsxPartError&) {
        return std::nullopt;  // the preflight names the fault
    }
    QString application;
    for (pugi::xml_node child : document->document_element().children()) {
        if (child.type() == pugi::node_element && localNameOf(child) == "Application") {
            application = elementText(child).trimmed();
            break;
        }
    }
    // Example/7.1 gives Example; a text without a slash is kept whole.
    application = application.section(QLatin1Char('/'), 0, 0).trimmed();
    if (application.isEmpty() || application.startsWith(QLatin1String("Microsoft"), Qt::CaseInsensitive)) {
        return std::nullopt;
    }
    return quotedInput(application);
}

// The refusal of a workbook another program wrote, grouped: one line that
// names the program, counts what it adds that the allow-lists do not know
// (settings, namespace declarations, its own parts) with a few of them, and
// says what goes through; then, as they were, the lines that name a feature
// with a remedy of its own (charts, hyperlinks, a header and footer …),
// which a re-save would keep.
QStringList groupedByWriter(const QString& writer, const QStringList& lines) {
    // Matches the wording of the lines SchemaValidator makes, from their start, and its one
    // capture becomes the example shown to the user. A change of wording there needs the same
    // change here, or those lines stay ungrouped.
    static const QRegularExpression construct(QStringLiteral(
        "^unsupported (attribute \\S+ on <[^>]*>|element <[^>]*> inside <[^>]*>|namespace declaration [^=]*)"));
    QStringList kept;
    QStringList examples;
    QStringList kinds;
    qsizetype grouped = 0;
    for (const QString& line : lines) {
        const bool counted = !line.isEmpty() && line.front().isDigit();
        const std::optional<QString> part = xlsxUnsupportedPartOf(line);
        const bool ownPart = part && part->startsWith(QLatin1String("docProps/"));
        const QRegularExpressionMatch match = construct.match(line);
        // Kept apart are lines with a hint after " - ", lines about a part outside docProps/, and
        // lines of no form known here. What remains is grouped.
        const bool remedied = line.contains(QLatin1String(" - ")) || (part && !ownPart) ||
                              (!match.hasMatch() && !ownPart && !counted);
        if (remedied) {
            kept.append(line);
            continue;
        }
        // A count of lines not listed ("12 more unsupported attributes in …") stands for that many.
        const qsizetype more =
            counted ? line.section(QLatin1Char(' '), 0, 0).remove(QLatin1Char(',')).toLongLong() : 0;
        // A count of 1,234 loses its comma above and adds 1234; a line about a single problem, or
        // a number that cannot be read, adds 1.
        grouped += more > 0 ? more : 1;
        // One example of each kind: a part, an attribute, an element, a namespace declaration.
        const QString example = ownPart ? QStringLiteral("part ") + *part : match.captured(1);
        // The first word is the kind: part, attribute, element or namespace. That limits the
        // examples to four, and a bare count, which captures nothing, gives none.
        const QString kind = example.section(QLatin1Char(' '), 0, 0);
        if (!example.isEmpty() && !kinds.contains(kind)) {
            kinds.append(kind);
            examples.append(example);
        }
    }
    if (grouped == 0) {
        return lines;
    }
    // The dots after the examples show only when more problems were counted than examples are
    // listed; the last placeholder speaks of the kept lines and stays empty without them.
    QString line = QStringLiteral("this workbook was written by %1, and Tressel refuses %2 of what %1 adds to a "
                                  "workbook that Microsoft Excel does not write (%3%4); re-saving it from Microsoft "
                                  "Excel, whose workbooks Tressel knows%5, or sealing the whole file goes through")
                       .arg(writer, readableCount(grouped), examples.join(QStringLiteral("; ")),
                            grouped > examples.size() ? QStringLiteral("; \u2026") : QString(),
                            kept.isEmpty() ? QString() : QStringLiteral(", once what follows is changed too"));
    kept.prepend(line);
    return kept;
}

// Two sheets of one part or one name (compared as Excel does), and names outside ASCII.
void checkSheetNames(const XlsxWorkbook& workbook, RefusalLines& problems) {
    QHash<QString, QString> byPath;
    QHash<QString, QString> byFoldedName;
    const QString sheetsMore = QStringLiteral(" more sheets that share a part or a name, or whose name is outside ASCII");
    for (const XlsxSheet& sheet : workbook.sheets()) {
        const QString name = quotedInput(sheet.name);
        const auto samePath = byPath.constFind(sheet.path);
        if (samePath != byPath.cend()) {
            problems.add([&] {
                return QStringLiteral("sheets \"%1\" and \"%2\" point at the same worksheet part (%3)")
                    .arg(*samePath, name, quotedInput(sheet.path));
            },
                         sheetsMore);
        } else {
            byPath.insert(sheet.path, name);
        }
        if (!isAsciiSheetName(sheet.name)) {
            problems.add([&] {
                return QStringLiteral("sheet name \"%1\" contains characters outside ASCII, which Tressel cannot "
                                      "yet compare the way Excel does (rename the sheet using plain ASCII "
                                      "characters and re-save)")
                    .arg(name);
            },
                         sheetsMore);
            // A name outside ASCII never enters the name map, so it is not compared with others;
            // its part has been checked above by then.
            continue;
        }
        const QString folded = sheet.name.toLower();
        const auto sameName = byFoldedName.constFind(folded);
        if (sameName != byFoldedName.cend()) {
            problems.add([&] {
                return QStringLiteral("sheets \"%1\" and \"%2\" have the same name (Excel treats sheet names as "
                                      "case-insensitive; rename one of them and re-save)")
                    .arg(*sameName, name);
            },
                         sheetsMore);
        } else {
            byFoldedName.insert(folded, name);
        }
    }
}

// Worksheets' relationship parts that declare any relationship: a
// redactable worksheet references no other part.
void checkWorksheetRelationships(const XlsxWorkbook& workbook, RefusalLines& problems) {
    for (const XlsxSheet& sheet : workbook.sheets()) {
        const QString relsPath = relationshipsPathOf(sheet.path);
        const QByteArray* bytes = workbook.entry(relsPath);
        if (!bytes) {
            continue;
        }
        const XmlDocument rels = parseForPreflight(*bytes, quotedInput(relsPath), problems);
        if (!rels) {
            continue;
        }
        bool declares = false;
        pugi::xml_node root = rels->document_element();
        walkXmlNodes(root, [&](pugi::xml_node current) {
            // The root itself does not count, so a part whose root is empty passes. One
            // Relationship is enough, whatever it points to.
            if (current != root && current.type() == pugi::node_element && localNameOf(current) == "Relationship") {
                declares = true;
            }
            return !declares;
        });
        if (declares) {
            problems.add([&] {
                return QStringLiteral("%1 declares worksheet relationships; a redactable worksheet may not "
                                      "reference other parts (remove the drawings, comments, hyperlinks, or "
                                      "printer settings and re-save)")
                    .arg(quotedInput(relsPath));
            },
                         QStringLiteral(" more worksheet relationship parts that declare relationships"));
        }
    }
}

}  // namespace

// Returns normally for a workbook that passes and throws otherwise. The checks only add to the
// problems and the refusal is thrown once, at the end, so an early problem does not hide a later
// one.
void runPreflight(const XlsxWorkbook& workbook) {
    RefusalLines problems;

    // The package's entries.
    QSet<QString> allowed = {
        QStringLiteral("[Content_Types].xml"), QStringLiteral("_rels/.rels"),
        QStringLiteral("xl/workbook.xml"),     QStringLiteral("xl/_rels/workbook.xml.rels"),
        QStringLiteral("xl/sharedStrings.xml"), QStringLiteral("xl/styles.xml"),
        QStringLiteral("xl/theme/theme1.xml"), QStringLiteral("xl/calcChain.xml"),
        QStringLiteral("docProps/core.xml"),   QStringLiteral("docProps/app.xml"),
    };
    for (const XlsxSheet& sheet : workbook.sheets()) {
        // The paths come from the workbook's own sheet list rather than a fixed pattern. A
        // relationships part may exist beside a sheet, but checkWorksheetRelationships refuses it
        // when it declares anything.
        allowed.insert(sheet.path);
        allowed.insert(relationshipsPathOf(sheet.path));
    }
    for (const ZipEntry& entry : workbook.archive()) {
        // The kind is judged before the name, so a directory or link that bears an allowed name is
        // still refused.
        if (entry.kind != ZipEntry::Kind::File) {
            problems.add([&] {
                return QStringLiteral("unsupported archive entry: %1 (the workbook contains a directory or link "
                                      "entry rather than a plain file; re-saving it from Excel will rebuild "
                                      "the package)")
                    .arg(quotedInput(entry.name));
            },
                         QStringLiteral(" more directory or link entries"));
        } else if (!allowed.contains(entry.name)) {
            problems.add(xlsxUnsupportedPartLine(quotedInput(entry.name)), QStringLiteral(" more unsupported parts"));
        }
    }

    // A workbook without worksheets.
    if (workbook.sheets().empty()) {
        problems.add([&] {
            return QStringLiteral("this workbook has no worksheets to redact");
        });
    }

    checkSheetNames(workbook, problems);

    // Each worksheet against its allow-list, and its cell addresses unique.
    for (const XlsxSheet& sheet : workbook.sheets()) {
        const QString part = QStringLiteral("sheet \"%1\"").arg(quotedInput(sheet.name));
        validatePart(*sheet.document, xlsxWorksheetAllowList(), QStringLiteral("worksheet construct"), part, problems);
        validateAddressUniqueness(*sheet.document, part, problems);
    }

    checkWorksheetRelationships(workbook, problems);

    // Styles, shared strings, document properties.
    struct OtherPart {
        QString path;
        const XlsxAllowList& list;
        QString constructLabel;
    };
    const OtherPart others[] = {
        {QStringLiteral("xl/styles.xml"), xlsxStylesAllowList(), QStringLiteral("styles construct")},
        {QStringLiteral("xl/sharedStrings.xml"), xlsxSharedStringsAllowList(), QStringLiteral("shared string construct")},
        {QStringLiteral("docProps/core.xml"), xlsxCorePropertiesAllowList(), QStringLiteral("document property")},
        {QStringLiteral("docProps/app.xml"), xlsxAppPropertiesAllowList(), QStringLiteral("document property")},
    };
    for (const OtherPart& other : others) {
        const QByteArray* bytes = workbook.entry(other.path);
        if (!bytes) {
            continue;
        }
        // A parse failure has its line by now, and only the allow-list check is left out.
        if (const XmlDocument document = parseForPreflight(*bytes, other.path, problems)) {
            validatePart(*document, other.list, other.constructLabel, other.path, problems);
        }
    }

    // The parts only carried over, or rebuilt by the seal: well-formed as
    // every part read is.
    for (const QString& path : {QStringLiteral("[Content_Types].xml"), QStringLiteral("_rels/.rels"),
                                QStringLiteral("xl/theme/theme1.xml"), QStringLiteral("xl/calcChain.xml")}) {
        // Only the faults found while screening matter, so the result is dropped; no allow-list is
        // applied to these parts.
        if (const QByteArray* bytes = workbook.entry(path)) {
            try {
                (void)screenXlsxPart(*bytes);
            } catch (const XlsxPartError& error) {
                problems.add(xlsxPartFaultLine(path, error));
            }
        }
    }

    // The writer is looked up only once there is a problem, so a workbook from another program
    // that passes the checks is admitted like any other.
    if (!problems.isEmpty()) {
        const std::optional<QString> writer = otherWriterOf(workbook);
        throw xlsxRefusal(xlsx::featuresUnsupported,
                          writer ? groupedByWriter(*writer, problems.lines()) : problems.lines());
    }
}

// Returning without an exception is the admission; the parsed workbook is dropped. Parse and
// preflight run inside one meter, so they share a single budget of work.
void admitXlsxWorkbook(const QByteArray& bytes) {
    withXlsxWorkMeter(xlsx_work::kAdmissionBudget, "Excel admission", [&] {
        const XlsxWorkbook workbook = XlsxWorkbook::parse(bytes, true);
        runPreflight(workbook);
    });
}

}  // namespace tressel
