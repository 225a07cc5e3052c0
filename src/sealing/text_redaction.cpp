/*
 * Keeps the marked spans of a text while they are edited, and turns the text and its spans into
 * one sealed result. The controller numbers each new span and copies its text, and its
 * redactions() gives the list in the form the service takes. The service first checks that list
 * against the text and the keys, then seals each span under the child key with the same field name
 * and puts the token in its place. Finally it seals the whole changed text under another key.
 * Section numbers link spans to tokens, and field names link them to keys, so both matter beyond
 * display.
 */
#include "sealing/text_redaction.h"

#include "sealing/field_token.h"
#include "sealing/format_error.h"
#include "sealing/guarded_worker.h"

#include <QHash>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;

// A floating-point number such as 3.0 is refused too, since it is not stored as an integer.
int requiredInt(const Json& json, const char* name) {
    const auto it = json.find(name);
    if (it == json.end() || !it->is_number_integer()) {
        throw FormatError(QStringLiteral("TextRedaction missing or invalid \"%1\"").arg(name).toStdString());
    }
    const auto value = it->get<std::int64_t>();
    // The value is read as 64 bits first, so 2147483648 is refused here instead of turning
    // negative in the cast to int.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw FormatError(QStringLiteral("TextRedaction missing or invalid \"%1\"").arg(name).toStdString());
    }
    return static_cast<int>(value);
}

QString requiredText(const Json& json, const char* name) {
    const auto it = json.find(name);
    if (it == json.end() || !it->is_string()) {
        throw FormatError(QStringLiteral("TextRedaction missing or invalid \"%1\"").arg(name).toStdString());
    }
    return QString::fromStdString(it->get<std::string>());
}

// Both spans exclude their end, so [0, 5) and [5, 9) merely touch: 5 < 5 is false. [0, 6) and [5,
// 9) share position 5 and overlap.
bool overlaps(int aStart, int aEnd, int bStart, int bEnd) { return aStart < bEnd && bStart < aEnd; }

[[noreturn]] void refuse(const QString& message) { throw std::invalid_argument(message.toStdString()); }

// Keeps quoted text short in messages: 20 code units pass unchanged, and 21 become the first 20
// plus three dots.
QString cut(const QString& text) { return text.size() > 20 ? text.left(20) + QStringLiteral("...") : text; }

QString defaultFieldName(int section) { return QStringLiteral("Section %1").arg(section); }

// The child key that seals a section: the one whose field is the section's
// field name. Refuses a missing or an ambiguous key.
const ChildKey& keyFor(const KeySet& keys, const TextRedaction& section) {
    const ChildKey* found = nullptr;
    // The search goes on after a match, because a second key with the same field must be refused
    // rather than ignored. The comparison is exact, including case and surrounding spaces.
    for (const ChildKey& child : keys.child) {
        if (child.field == section.fieldName()) {
            if (found != nullptr) {
                refuse(QStringLiteral("More than one encryption key for Section %1 (field \"%2\")")
                           .arg(QString::number(section.section()), section.fieldName()));
            }
            found = &child;
        }
    }
    if (found == nullptr) {
        refuse(QStringLiteral("No encryption key for Section %1 (field \"%2\")")
                   .arg(QString::number(section.section()), section.fieldName()));
    }
    return *found;
}

}  // namespace

// The default name is fixed at construction from the number, so section 3 becomes "Section 3" and
// needs a child key with exactly that field.
TextRedaction::TextRedaction(int section, int startOffset, int endOffset, QString originalText,
                             std::optional<QString> fieldName, QString permissions)
    : section_(section),
      startOffset_(startOffset),
      endOffset_(endOffset),
      originalText_(std::move(originalText)),
      fieldName_(fieldName ? std::move(*fieldName) : defaultFieldName(section)),
      permissions_(std::move(permissions)) {}

// An absent argument keeps the current value, whereas an empty string is a value and replaces it.
TextRedaction TextRedaction::copyWith(std::optional<QString> fieldName, std::optional<QString> permissions) const {
    TextRedaction copy = *this;
    if (fieldName) {
        copy.fieldName_ = std::move(*fieldName);
    }
    if (permissions) {
        copy.permissions_ = std::move(*permissions);
    }
    return copy;
}

// Writes the members that fromJson reads, so a section survives the round trip with its name and
// permissions.
nlohmann::ordered_json TextRedaction::toJson() const {
    return {{"section", section_},
            {"startOffset", startOffset_},
            {"endOffset", endOffset_},
            {"originalText", originalText_.toStdString()},
            {"field", fieldName_.toStdString()},
            {"permissions", permissions_.toStdString()}};
}

// Checks the kinds of the members but not whether the offsets make sense; validate() does that
// later, when the text is at hand.
TextRedaction TextRedaction::fromJson(const nlohmann::ordered_json& json) {
    if (!json.is_object()) {
        throw FormatError("TextRedaction must be a JSON object");
    }
    const int section = requiredInt(json, "section");
    const int start = requiredInt(json, "startOffset");
    const int end = requiredInt(json, "endOffset");
    QString original = requiredText(json, "originalText");
    QString field = requiredText(json, "field");
    QString permissions;
    if (const auto it = json.find("permissions"); it != json.end() && !it->is_null()) {
        if (!it->is_string()) {
            throw FormatError("TextRedaction missing or invalid \"permissions\"");
        }
        permissions = QString::fromStdString(it->get<std::string>());
    }
    return TextRedaction(section, start, end, std::move(original), std::move(field), std::move(permissions));
}

QString TextRedaction::toString() const {
    return QStringLiteral("TextRedaction(#%1: \"%2\" [%3-%4], permissions: %5)")
        .arg(QString::number(section_), originalText_, QString::number(startOffset_), QString::number(endOffset_),
             permissions_);
}

// Covers the same six fields as the defaulted equality, so equal sections hash alike. A field
// added to the class has to be added here as well.
size_t qHash(const TextRedaction& r, size_t seed) {
    return qHashMulti(seed, r.section(), r.startOffset(), r.endOffset(), r.originalText(), r.fieldName(),
                      r.permissions());
}

std::optional<QString> findDuplicateTextRedactionFieldName(const QList<TextRedaction>& sections) {
    QSet<QString> seen;
    for (const TextRedaction& section : sections) {
        // Names are compared after trimming, so "Name" and " Name " count as duplicates, and the
        // trimmed form is returned. Case still matters.
        const QString name = section.fieldName().trimmed();
        if (name.isEmpty()) {
            continue;
        }
        if (seen.contains(name)) {
            return name;
        }
        seen.insert(name);
    }
    return std::nullopt;
}

TextRedactionController::TextRedactionController(QObject* parent) : QObject(parent) {}

// Old sections must go along with the old text, since their offsets and copied texts refer to it.
void TextRedactionController::initialize(const QString& text) {
    text_ = text;
    sections_.clear();
    nextSection_ = 1;
    emit changed();
}

std::optional<TextRedaction> TextRedactionController::addRedaction(int startOffset, int endOffset) {
    // For an 11-unit text, [6, 11) is accepted because the end is exclusive, while [6, 12) and [6,
    // 6) are refused.
    if (startOffset < 0 || startOffset >= endOffset || endOffset > text_.size()) {
        return std::nullopt;
    }
    if (wouldOverlap(startOffset, endOffset)) {
        return std::nullopt;
    }
    // The span's text is copied now, and validate() later compares this copy with the text it is
    // given.
    TextRedaction section(nextSection_, startOffset, endOffset, text_.mid(startOffset, endOffset - startOffset));
    sections_.append(section);
    // The number advances after a successful add, so refused spans leave no gap. Removing a
    // section does not free its number: after adding 1 and 2 and removing 2, the next is 3.
    ++nextSection_;
    emit changed();
    return section;
}

bool TextRedactionController::wouldOverlap(int startOffset, int endOffset) const {
    return std::any_of(sections_.begin(), sections_.end(), [&](const TextRedaction& s) {
        return overlaps(s.startOffset(), s.endOffset(), startOffset, endOffset);
    });
}

QList<TextRedaction> TextRedactionController::redactions() const {
    // Sorting works on a copy, so sections_ itself stays in the order of creation.
    QList<TextRedaction> sorted = sections_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const TextRedaction& a, const TextRedaction& b) {
        return a.startOffset() < b.startOffset();
    });
    return sorted;
}

bool TextRedactionController::replaceSection(int section,
                                             const std::function<TextRedaction(const TextRedaction&)>& change) {
    for (TextRedaction& s : sections_) {
        if (s.section() == section) {
            // The changed copy takes the old one's place in the list. changed() is emitted even if
            // the new value equals the old one.
            s = change(s);
            emit changed();
            return true;
        }
    }
    return false;
}

bool TextRedactionController::updateFieldName(int section, const QString& name) {
    return replaceSection(section, [&](const TextRedaction& s) { return s.copyWith(name); });
}

bool TextRedactionController::updatePermissions(int section, const QString& permissions) {
    // The first argument is left absent so that the field name stays as it is.
    return replaceSection(section, [&](const TextRedaction& s) { return s.copyWith(std::nullopt, permissions); });
}

bool TextRedactionController::removeRedaction(int section) {
    const auto removed = sections_.removeIf([&](const TextRedaction& s) { return s.section() == section; });
    if (removed == 0) {
        return false;
    }
    emit changed();
    return true;
}

void TextRedactionController::clear() {
    sections_.clear();
    nextSection_ = 1;
    emit changed();
}

void TextRedactionController::dispose() {
    // Clearing comes first, so that listeners still receive one last changed() for the emptied
    // list before they are cut off.
    clear();
    disconnect(this, &TextRedactionController::changed, nullptr, nullptr);
}

// The checks build on each other: the offsets are proved to be in range before the text is cut out
// with them, and the section count is limited before every pair is compared. The first problem
// found is raised and ends the check.
void TextRedactionService::validate(const KeySet& keys, const QString& text, const QList<TextRedaction>& sections) {
    // The limit counts UTF-8 bytes, while the offsets below count UTF-16 units. A text of "é" has
    // length 1 but size 2.
    const qint64 size = text.toUtf8().size();
    if (size > kMaxTextBytes) {
        refuse(QStringLiteral("Text file too large: %1 bytes (max: %2)").arg(size).arg(kMaxTextBytes));
    }
    if (sections.isEmpty()) {
        refuse(QStringLiteral("No redactions provided"));
    }
    if (sections.size() > kMaxSections) {
        refuse(QStringLiteral("Too many sections: %1 (max: %2)").arg(sections.size()).arg(kMaxSections));
    }
    // A quick comparison of counts; whether each section has its own matching key is settled at
    // the end.
    if (static_cast<qsizetype>(keys.child.size()) < sections.size()) {
        refuse(QStringLiteral("Not enough child keys: %1 keys for %2 sections")
                   .arg(keys.child.size())
                   .arg(sections.size()));
    }
    const auto length = text.size();
    for (const TextRedaction& s : sections) {
        if (s.startOffset() < 0 || s.endOffset() > length || s.startOffset() >= s.endOffset()) {
            refuse(QStringLiteral("Invalid redaction offsets for Section %1: %2-%3 (text length: %4)")
                       .arg(s.section())
                       .arg(s.startOffset())
                       .arg(s.endOffset())
                       .arg(length));
        }
        if (s.originalText().isEmpty()) {
            refuse(QStringLiteral("Empty redaction text for Section %1").arg(s.section()));
        }
        // Offsets can be in range and still belong to a different text. If "world" was marked at
        // [6, 11) and the text now reads "hello there", the span holds "there" and the request is
        // refused.
        const QString found = text.mid(s.startOffset(), s.endOffset() - s.startOffset());
        if (found != s.originalText()) {
            refuse(QStringLiteral("Redaction text mismatch for Section %1: expected \"%2\", got \"%3\"")
                       .arg(QString::number(s.section()), cut(s.originalText()), cut(found)));
        }
    }
    // Each pair is compared once, whatever the order of the list. At the limit of 100 sections
    // that makes 4950 comparisons.
    for (qsizetype i = 0; i < sections.size(); ++i) {
        for (qsizetype j = i + 1; j < sections.size(); ++j) {
            const TextRedaction& a = sections[i];
            const TextRedaction& b = sections[j];
            if (overlaps(a.startOffset(), a.endOffset(), b.startOffset(), b.endOffset())) {
                refuse(QStringLiteral("Overlapping redactions: Section %1 and Section %2")
                           .arg(a.section())
                           .arg(b.section()));
            }
        }
    }
    // replaceSections() files its tokens by section number, so with a repeated number one token
    // would overwrite the other and land in both places.
    QSet<int> numbers;
    for (const TextRedaction& s : sections) {
        if (numbers.contains(s.section())) {
            refuse(QStringLiteral("Duplicate section numbers detected"));
        }
        numbers.insert(s.section());
    }
    for (const TextRedaction& s : sections) {
        // Called for its refusal alone; the key is looked up again when the section is sealed.
        // Checking here keeps a missing or ambiguous key from surfacing after some sections are
        // already sealed.
        keyFor(keys, s);
    }
}

// Relies on the rules that validate() enforces and does not check them again: spans inside the
// text, no overlaps and unique numbers. The sealer is passed in, so the replacement does not
// depend on one way of sealing.
QString TextRedactionService::replaceSections(const KeySet& keys, const QString& text,
                                              const QList<TextRedaction>& sections, const Sealer& seal) {
    QHash<int, QString> tokens;
    for (const TextRedaction& s : sections) {
        tokens.insert(s.section(), fieldToken(seal(s.originalText().toUtf8(), keyFor(keys, s).duziKey)));
    }
    // Working from the last span to the first keeps the remaining offsets valid, since a token
    // rarely has the length of the text it replaces. In "hello world" with [0, 5) and [6, 11)
    // marked, the second goes first. If the first were replaced by a 40-unit token, "world" would
    // start at 41 instead of 6.
    QList<TextRedaction> fromTheEnd = sections;
    std::stable_sort(fromTheEnd.begin(), fromTheEnd.end(), [](const TextRedaction& a, const TextRedaction& b) {
        return a.startOffset() > b.startOffset();
    });
    QString result = text;
    for (const TextRedaction& s : fromTheEnd) {
        result.replace(s.startOffset(), s.endOffset() - s.startOffset(), tokens.value(s.section()));
    }
    return result;
}

QByteArray TextRedactionService::duziTextWithRedactionsNow(const KeySet& keys, const QString& text,
                                                          const QList<TextRedaction>& sections) const {
    validate(keys, text, sections);
    const QString replaced = replaceSections(keys, text, sections, [this](const QByteArray& plain, const QString& key) {
        return duziData(plain, key);
    });
    // Opening this outer layer gives back the text with its tokens; each marked span stays sealed
    // under its own child key.
    return duziData(replaced.toUtf8(), keys.greatGrandchild.duziKey);
}

// The arguments are taken by value so that the coroutine owns them, even if the caller's objects
// go away while it is suspended.
QCoro::Task<QByteArray> TextRedactionService::duziTextWithRedactions(KeySet keys, QString text,
                                                                     QList<TextRedaction> sections) const {
    // The values move into the worker as they are: their texts are
    // implicitly shared, safe to hold on two threads.
    auto work = runInBackground([keys = std::move(keys), text = std::move(text), sections = std::move(sections)] {
        // The worker makes its own service instead of capturing this object, so the work does not
        // depend on this object's lifetime.
        return TextRedactionService().duziTextWithRedactionsNow(keys, text, sections);
    });
    QByteArray sealed = co_await std::move(work);
    co_return sealed;
}

}  // namespace tressel
