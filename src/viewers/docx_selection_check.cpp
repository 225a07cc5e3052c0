/*
 * Turns the page's JSON messages into typed values, builds the JSON sent back to it, and compares
 * a claimed selection with the flat text. An inbound message passes through size limit, bounded
 * JSON parse and type lookup, then a branch or helper that checks the members its type needs. The
 * small readers at the top report a missing member and one of the wrong kind alike, as no value,
 * so every caller handles both with one test. Nothing here keeps state between calls.
 */
#include "viewers/docx_selection_check.h"

#include "foundation/bounded_json.h"

#include <limits>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;

// Stands both for a selection whose members or range are wrong and for a refusal that came without
// a readable reason.
const QString kMalformedSelection = QStringLiteral("malformed_selection");

// A JSON number without fraction or exponent that fits 64 bits.
std::optional<std::int64_t> integerOf(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return std::int64_t(n);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

// The pointer leads into the object itself, so it holds only while that object lives unchanged.
// Null means the key is absent; a JSON null value still gives a pointer.
const Json* member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::int64_t> requiredInteger(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value ? integerOf(*value) : std::nullopt;
}

std::optional<QString> requiredString(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(value->get_ref<const std::string&>());
}

// Two counters may be absent, but one that is present without being an integer rejects the whole
// message. The three node counts must be there although their values are not carried on.
std::optional<BridgeInbound> parseRendered(const Json& object) {
    std::int64_t droppedShapes = 0;
    for (const char* key : {"excludedNodes", "droppedShapes"}) {
        if (const Json* value = member(object, key)) {
            const auto n = integerOf(*value);
            if (!n) {
                return std::nullopt;
            }
            if (std::string_view(key) == "droppedShapes") {
                droppedShapes = *n;
            }
        }
    }
    for (const char* key : {"textNodes", "alignedNodes", "unalignedNodes"}) {
        if (!requiredInteger(object, key)) {
            return std::nullopt;
        }
    }
    const auto ms = requiredInteger(object, "ms");
    const auto total = requiredInteger(object, "total");
    if (!ms || !total) {
        return std::nullopt;
    }
    return BridgeRendered{*ms, *total, droppedShapes};
}

// Only the two known reasons are accepted, so code reading the typed message need not expect a
// third.
std::optional<BridgeInbound> parseAlignmentFailed(const Json& object) {
    const auto reason = requiredString(object, "reason");
    if (!reason || (*reason != QLatin1String("incomplete") && *reason != QLatin1String("ambiguous"))) {
        return std::nullopt;
    }
    const auto consumed = requiredInteger(object, "consumed");
    const auto total = requiredInteger(object, "total");
    const auto firstMismatchAt = requiredInteger(object, "firstMismatchAt");
    if (!consumed || !total || !firstMismatchAt) {
        return std::nullopt;
    }
    return BridgeAlignmentFailed{*reason, *consumed, *total, *firstMismatchAt};
}

// Returns a message in every case, so a bad selection still reaches the viewer as a refusal. With
// a flat length of 10, [3, 10) is accepted while [3, 11) and [4, 4) are refused. Whether the text
// fits the range is left to selectionMatchesFlatText.
BridgeInbound parseSelection(const Json& object, qsizetype flatLength) {
    const auto start = requiredInteger(object, "start");
    const auto end = requiredInteger(object, "end");
    auto text = requiredString(object, "text");
    if (!start || !end || !text || *start < 0 || *start >= *end || *end > flatLength) {
        return BridgeSelectionRefused{kMalformedSelection};
    }
    // Narrowing comes after the 64-bit range check; done earlier, a start of 4294967299 would wrap
    // to 3 and look valid.
    return BridgeSelection{int(*start), int(*end), std::move(*text)};
}

}  // namespace

// The names must follow the order of the variant's alternatives, since index() picks them: 4 gives
// "BridgeSelection". The assertion checks their number, not their order.
QString bridgeTypeName(const BridgeInbound& message) {
    static const char* const names[] = {"BridgeReady",           "BridgeRendered",         "BridgeRenderFailed",
                                        "BridgeAlignmentFailed", "BridgeSelection",        "BridgeSelectionCleared",
                                        "BridgeSelectionRefused", "BridgeCollection",      "BridgeAttack"};
    static_assert(std::size(names) == std::variant_size_v<BridgeInbound>);
    return QString::fromLatin1(names[message.index()]);
}

std::optional<BridgeInbound> parseBridgeMessage(const QString& raw, qsizetype flatLength) {
    if (raw.size() > kMaxBridgeMessageBytes) {  // a UTF-16 unit is at least one byte
        return std::nullopt;
    }
    const QByteArray bytes = raw.toUtf8();
    // The byte limit is handed on as well, because the test above counts UTF-16 units: 600,000
    // two-byte characters pass it yet make 1,200,000 bytes.
    const Json object = parseBoundedJson(bytes, {.maxBytes = std::size_t(kMaxBridgeMessageBytes)});
    if (object.is_discarded() || !object.is_object()) {
        return std::nullopt;
    }
    const auto type = requiredString(object, "type");
    if (!type) {
        return std::nullopt;
    }
    if (*type == QLatin1String("ready")) {
        auto version = requiredString(object, "libraryVersion");
        return version ? std::optional<BridgeInbound>(BridgeReady{std::move(*version)}) : std::nullopt;
    }
    if (*type == QLatin1String("rendered")) {
        return parseRendered(object);
    }
    if (*type == QLatin1String("renderFailed")) {
        auto reason = requiredString(object, "reason");
        return reason ? std::optional<BridgeInbound>(BridgeRenderFailed{std::move(*reason)}) : std::nullopt;
    }
    if (*type == QLatin1String("alignmentFailed")) {
        return parseAlignmentFailed(object);
    }
    if (*type == QLatin1String("selection")) {
        return parseSelection(object, flatLength);
    }
    if (*type == QLatin1String("selectionCleared")) {
        return BridgeSelectionCleared{};
    }
    if (*type == QLatin1String("selectionRefused")) {
        // A refusal without a usable reason remains a refusal instead of being dropped.
        return BridgeSelectionRefused{requiredString(object, "reason").value_or(kMalformedSelection)};
    }
    if (*type == QLatin1String("collection")) {
        return BridgeCollection{};
    }
    if (*type == QLatin1String("attack") || *type == QLatin1String("attackAsync")) {
        auto name = requiredString(object, "name");
        // The outcome must be a string for the message to count, but only the name is carried on.
        if (!name || !requiredString(object, "outcome")) {
            return std::nullopt;
        }
        return BridgeAttack{std::move(*name)};
    }
    return std::nullopt;
}

QString stripSeparators(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c != QLatin1Char('\n') && c != QLatin1Char('\t')) {
            out.append(c);
        }
    }
    return out;
}

// For the flat text "ab\ncd", the range [1, 4) reduces to "bc" and matches a page text of "bc" or
// "b\nc". The bounds are tested first because mid() would quietly clip a range that runs past the
// end.
bool selectionMatchesFlatText(const QString& flat, qsizetype start, qsizetype end, const QString& text) {
    if (start < 0 || end <= start || end > flat.size()) {
        return false;
    }
    const QString selected = stripSeparators(text);
    // Without this test an empty page text would match a range that holds nothing but line feeds
    // and tabs.
    if (selected.isEmpty()) {
        return false;
    }
    return stripSeparators(flat.mid(start, end - start)) == selected;
}

QByteArray renderMessage(const QByteArray& docx, const QString& plainText) {
    Json message;
    message["type"] = "render";
    message["docBase64"] = docx.toBase64().toStdString();
    message["plainText"] = plainText.toStdString();
    message["breakPages"] = true;
    return QByteArray::fromStdString(message.dump());
}

QByteArray setHighlightsMessage(const QList<TextRedaction>& sections) {
    // Made an array explicitly so that an empty list is sent as [] and not as null.
    Json ranges = Json::array();
    for (const TextRedaction& section : sections) {
        Json range;
        range["id"] = section.section();
        range["start"] = section.startOffset();
        range["end"] = section.endOffset();
        ranges.push_back(std::move(range));
    }
    Json message;
    message["type"] = "setHighlights";
    message["ranges"] = std::move(ranges);
    return QByteArray::fromStdString(message.dump());
}

QByteArray clearSelectionMessage() { return QByteArrayLiteral(R"({"type":"clearSelection"})"); }

QString loggablePageText(const QString& text) {
    constexpr qsizetype kLimit = 200;
    QString out;
    const qsizetype shown = std::min(text.size(), kLimit);
    out.reserve(shown + 8);
    for (qsizetype i = 0; i < shown; ++i) {
        const QChar c = text[i];
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || u == 0x2028 || u == 0x2029) {
            out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
        } else {
            out.append(c);
        }
    }
    if (text.size() > kLimit) {
        out += QStringLiteral("…");
    }
    return out;
}

}  // namespace tressel
