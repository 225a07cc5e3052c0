#pragma once

// Marked sections of a plain text, and their sealing: every section's text is
// replaced by a field-level sealed value under the section's own key, and the
// whole text is then sealed under the document key.
#include "sealing/baker.h"
#include "sealing/key_set.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tressel {

// One marked section. Offsets count UTF-16 code units; the end is exclusive.
class TextRedaction {
public:
    TextRedaction(int section, int startOffset, int endOffset, QString originalText,
                  std::optional<QString> fieldName = std::nullopt, QString permissions = {});

    int section() const { return section_; }
    int startOffset() const { return startOffset_; }
    int endOffset() const { return endOffset_; }
    const QString& originalText() const { return originalText_; }
    // The section's layer name, "Section <number>" unless given.
    const QString& fieldName() const { return fieldName_; }
    // The section's viewers as the editor records them.
    const QString& permissions() const { return permissions_; }

    TextRedaction copyWith(std::optional<QString> fieldName = std::nullopt,
                           std::optional<QString> permissions = std::nullopt) const;

    // {"section", "startOffset", "endOffset", "originalText", "field", "permissions"}
    nlohmann::ordered_json toJson() const;
    // The first five members are required with their kinds (FormatError
    // otherwise); a missing or null "permissions" reads as "".
    static TextRedaction fromJson(const nlohmann::ordered_json& json);

    // TextRedaction(#1: "world" [6-11], permissions: )
    QString toString() const;

    bool operator==(const TextRedaction&) const = default;

private:
    int section_;
    int startOffset_;
    int endOffset_;
    QString originalText_;
    QString fieldName_;
    QString permissions_;
};

size_t qHash(const TextRedaction& redaction, size_t seed = 0);

// The first field name (trimmed) that occurs twice among the sections, in list
// order; blank names never count.
std::optional<QString> findDuplicateTextRedactionFieldName(const QList<TextRedaction>& sections);

// The text being marked and its sections, while the sender edits them.
// Emits changed() after every change. Used on the interface thread only.
class TextRedactionController : public QObject {
    Q_OBJECT
public:
    explicit TextRedactionController(QObject* parent = nullptr);

    const QString& text() const { return text_; }
    int nextSectionNumber() const { return nextSection_; }

    // Starts over with a new text: no sections, numbering from 1.
    void initialize(const QString& text);
    // A new section over [start, end), or nothing when the span is empty,
    // outside the text, or overlaps an existing section (touching is fine).
    std::optional<TextRedaction> addRedaction(int startOffset, int endOffset);
    bool wouldOverlap(int startOffset, int endOffset) const;
    // A copy of the sections ordered by their start.
    QList<TextRedaction> redactions() const;
    bool updateFieldName(int section, const QString& name);
    bool updatePermissions(int section, const QString& permissions);
    bool removeRedaction(int section);
    void clear();
    // clear(), then disconnects every listener.
    void dispose();

signals:
    void changed();

private:
    bool replaceSection(int section, const std::function<TextRedaction(const TextRedaction&)>& change);

    QString text_;
    QList<TextRedaction> sections_;
    int nextSection_ = 1;
};

// Seals a text with its marked sections.
class TextRedactionService : public Baker {
public:
    static constexpr qint64 kMaxTextBytes = 10485760;
    static constexpr int kMaxSections = 100;

    // Checks every limit before anything is sealed; each refusal is a
    // std::invalid_argument with a user-facing message.
    static void validate(const KeySet& keys, const QString& text, const QList<TextRedaction>& sections);

    // The text with every section replaced by the token of its sealed text,
    // each section sealed by `seal` with the key of the child whose field is
    // the section's field name.
    using Sealer = std::function<QByteArray(const QByteArray& plaintext, const QString& keyHex)>;
    static QString replaceSections(const KeySet& keys, const QString& text, const QList<TextRedaction>& sections,
                                   const Sealer& seal);

    // Validates, replaces, and seals the result under the document key.
    QByteArray duziTextWithRedactionsNow(const KeySet& keys, const QString& text,
                                         const QList<TextRedaction>& sections) const;

    // The same in a one-shot background worker, on copies made from JSON.
    QCoro::Task<QByteArray> duziTextWithRedactions(KeySet keys, QString text, QList<TextRedaction> sections) const;
};

}  // namespace tressel
