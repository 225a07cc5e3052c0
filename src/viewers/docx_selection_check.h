#pragma once

// What passes between the Word viewer and its page: the messages the page
// sends, checked and typed (`parseBridgeMessage`), the messages sent to it,
// and the check that a selection the page reports is the stretch of the flat
// text it claims. Offsets are UTF-16 code units of the flat text, end
// exclusive. Pure functions; none throws.
#include "sealing/text_redaction.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>

namespace tressel {

// Messages longer than this (UTF-8) are dropped as malformed.
inline constexpr qsizetype kMaxBridgeMessageBytes = 1024 * 1024;

struct BridgeReady {
    QString libraryVersion;
    bool operator==(const BridgeReady&) const = default;
};
struct BridgeRendered {
    std::int64_t ms = 0;
    std::int64_t total = 0;
    std::int64_t droppedShapes = 0;
    bool operator==(const BridgeRendered&) const = default;
};
struct BridgeRenderFailed {
    QString reason;
    bool operator==(const BridgeRenderFailed&) const = default;
};
struct BridgeAlignmentFailed {
    QString reason;  // "incomplete" or "ambiguous"
    std::int64_t consumed = 0;
    std::int64_t total = 0;
    std::int64_t firstMismatchAt = 0;
    bool operator==(const BridgeAlignmentFailed&) const = default;
};
struct BridgeSelection {
    int start = 0;
    int end = 0;
    QString text;
    bool operator==(const BridgeSelection&) const = default;
};
struct BridgeSelectionCleared {
    bool operator==(const BridgeSelectionCleared&) const = default;
};
struct BridgeSelectionRefused {
    QString reason;
    bool operator==(const BridgeSelectionRefused&) const = default;
};
struct BridgeCollection {
    bool operator==(const BridgeCollection&) const = default;
};
struct BridgeAttack {
    QString name;
    bool operator==(const BridgeAttack&) const = default;
};

using BridgeInbound = std::variant<BridgeReady, BridgeRendered, BridgeRenderFailed, BridgeAlignmentFailed,
                                   BridgeSelection, BridgeSelectionCleared, BridgeSelectionRefused, BridgeCollection,
                                   BridgeAttack>;

// The type name of a message ("BridgeSelection"), for the log.
QString bridgeTypeName(const BridgeInbound& message);

// The typed message, or nothing when `raw` is not a well-formed message. A
// "selection" is never dropped: one whose range or kinds are wrong becomes
// a refusal "malformed_selection".
std::optional<BridgeInbound> parseBridgeMessage(const QString& raw, qsizetype flatLength);

// `text` without line feeds and tabs; nothing else is removed.
QString stripSeparators(const QString& text);

// Whether the page's `text` is the flat text's range [start, end) once line
// feeds and tabs are ignored on both sides. An empty text never matches.
bool selectionMatchesFlatText(const QString& flat, qsizetype start, qsizetype end, const QString& text);

// The messages to the page, as JSON texts.
QByteArray renderMessage(const QByteArray& docx, const QString& plainText);
QByteArray setHighlightsMessage(const QList<TextRedaction>& sections);
QByteArray clearSelectionMessage();

// A page-supplied text fit for a log line: control characters escaped, cut
// at 200 characters.
QString loggablePageText(const QString& text);

}  // namespace tressel
