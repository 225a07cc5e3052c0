#pragma once

// The flat text of a Word body: the text the viewer shows and the user marks,
// offsets in UTF-16 code units with the end exclusive. The mapping remembers
// for every stretch of it the run and element it came from, so that a marked
// passage resolves into the runs the redaction must replace, or is refused
// with a reason the user can act on.
//
// Only the main document's body is mapped. The mapping holds nodes of the
// document it was built from and is valid while that document is unchanged.
#include "foundation/testing_override.h"

#include <QList>
#include <QString>

#include <pugixml.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tressel {

// The text of one w:hyperlink's runs.
struct WordHyperlinkSpan {
    qsizetype start = 0;
    qsizetype end = 0;
    QString displayText;
};

// The flat text of one field's result (empty when the field has none).
struct WordFieldSpan {
    qsizetype start = 0;
    qsizetype end = 0;
};

enum class WordTokenKind {
    Barred,      // a tab, symbol or non-breaking hyphen: part of a bar
    Structural,  // a line break: stays visible in the redacted copy
};

// One stretch of flat text that came from one element.
struct WordTextUnit {
    enum class Kind {
        Text,       // the effective text of one w:t
        Token,      // one token element of a run (tab, break, symbol, ...)
        FieldText,  // text or a token inside a field's result (no element kept)
    };
    Kind kind = Kind::Text;
    WordTokenKind tokenKind = WordTokenKind::Barred;  // for Token units
    qsizetype start = 0;
    qsizetype end = 0;
    pugi::xml_node container;  // the w:p, or the w:sdtContent of an inline content control
    pugi::xml_node run;        // the w:r (empty for FieldText)
    pugi::xml_node element;    // the w:t or the token element (empty for FieldText)
    int group = 0;
};

// One selected piece of a run: part of a w:t's effective text, or a whole token.
struct SelectedSpan {
    enum class Kind { Text, Token };
    Kind kind = Kind::Text;
    pugi::xml_node run;
    pugi::xml_node element;  // the w:t or the token element
    qsizetype from = 0;      // Text: the selected part of the effective text
    qsizetype to = 0;
};

// The spans of one group of a selection, all in one container.
struct SelectedRange {
    pugi::xml_node container;
    QList<SelectedSpan> spans;
};

// Whether Word trims `c` from the ends of a w:t that does not preserve its
// white space.
inline bool isTrimmedByte(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The effective text of one w:t, read where it lies: its text and CDATA
// children, trimmed as Word trims them, kept as views of the tree's own
// UTF-8 strings (valid while the element is unchanged). Offsets are UTF-16
// code units, as in the flat text; a run of any length is measured and cut
// without a copy of the whole.
class WordEffectiveText {
public:
    explicit WordEffectiveText(pugi::xml_node textElement);

    // Its length in UTF-16 code units.
    qsizetype size() const { return size_; }
    QString text() const { return mid(0, size_); }
    // The characters [from, to).
    QString mid(qsizetype from, qsizetype to) const;
    // The UTF-8 of [from, to): a view of the tree's string when the stretch
    // lies in one child, else `storage` filled and viewed.
    std::string_view utf8(qsizetype from, qsizetype to, std::string& storage) const;

private:
    struct Position {
        size_t piece = 0;
        size_t byte = 0;
    };
    // Where `offset` begins: from the nearest mark at or before it, so a cut
    // of a long text costs no more than the stretch between two marks.
    Position locate(qsizetype offset) const;

    // Every `kMarkBytes` bytes a character start and the UTF-16 offset it is at.
    struct Mark {
        qsizetype units = 0;
        Position at;
    };
    static constexpr size_t kMarkBytes = 4096;

    std::vector<std::string_view> pieces_;
    std::vector<Mark> marks_;
    qsizetype size_ = 0;
};

class WordTextMapping {
public:
    const QString& flatText() const { return flatText_; }
    const QList<WordHyperlinkSpan>& hyperlinks() const { return hyperlinks_; }
    // In the order the fields' ends were met.
    const QList<WordFieldSpan>& fields() const { return fields_; }
    // In flat-text order, not overlapping, not covering the separators.
    const std::vector<WordTextUnit>& units() const { return units_; }

    // The runs and elements that the selection [start, end) touches, in
    // document order, one range per group; none when it covers only
    // separators. A selection outside the flat text is std::invalid_argument;
    // one that splits a character, touches a field result or cuts a link is
    // refused with DocxDuziException.
    QList<SelectedRange> resolveSelection(qsizetype start, qsizetype end) const;

    // Whether `offset` begins or ends a character (grapheme cluster).
    bool isClusterBoundary(qsizetype offset) const;

private:
    friend class WordTextMapper;
    friend class WordTextWalker;

    void index();

    QString flatText_;
    QList<WordHyperlinkSpan> hyperlinks_;
    QList<WordFieldSpan> fields_;
    std::vector<WordTextUnit> units_;

    // Field spans sorted by start, with the largest end among each prefix:
    // whether any span meets a selection is one binary search.
    std::vector<WordFieldSpan> fieldsByStart_;
    std::vector<qsizetype> fieldEndPrefixMax_;

    // Computed on first use.
    mutable std::once_flag clustersOnce_;
    mutable std::vector<bool> clusterBoundaries_;
};

// While one lives, the mapping scans the fields before it walks the body
// rather than beside it (tests compare the two).
struct SerialFieldScanTag;
using SerialFieldScanForTesting = TestingOverride<bool, SerialFieldScanTag>::Scope;

class WordTextMapper {
public:
    enum class Extent {
        Full,      // the flat text and what each stretch of it came from
        FlatText,  // the flat text alone: units, hyperlinks and fields stay empty
    };
    // Called with the flat text as a walk of the body ends, on the walking
    // thread, while the field scan beside the walk may still go on: work that
    // only reads the text goes in that wait. When that walk is not kept, it
    // is called again with the text of the walk that is; the last call's
    // text is the mapping's (when the mapping is refused, what it was given
    // means nothing).
    using FlatTextReady = std::function<void(const QString& flatText)>;

    // Maps the body of a parsed, stripped main document (root w:document).
    // Refusals are DocxDuziException. Both extents walk, charge and refuse
    // alike and give the same flat text; FlatText is for reading a text back.
    static std::unique_ptr<WordTextMapping> extract(const pugi::xml_document& document, Extent extent = Extent::Full,
                                                    const FlatTextReady& ready = {});
    // The mapping of `from` carried over to `to`, a copy of it made node for
    // node (pugi::xml_document::reset): the same flat text (shared, not
    // copied) with every node taken to its twin.
    static std::unique_ptr<WordTextMapping> retarget(const WordTextMapping& mapping, const pugi::xml_document& from,
                                                     const pugi::xml_document& to);

    // The text of a w:t as Word shows it: unchanged under xml:space
    // "preserve", otherwise without leading and trailing TAB, LF, CR and SPACE.
    static QString effectiveTextOf(pugi::xml_node textElement);
};

}  // namespace tressel
