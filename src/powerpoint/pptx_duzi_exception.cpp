/*
 * Turns faults met while listing, parsing or writing a deck's parts into PptxDuziException. The
 * parse and write helpers pass a fault's detail to one builder, which logs it in full and returns
 * a refusal carrying the part's name without that detail. The builders return the exception rather
 * than throw it, so the throw stays visible at the call.
 */
#include "powerpoint/pptx_duzi_exception.h"
#include "powerpoint/pptx_work.h"

#include "foundation/log_service.h"
#include "foundation/quoted_input.h"
#include "powerpoint/powerpoint_slide_finder.h"
#include "sealing/format_error.h"

namespace tressel {

namespace {

// Each name cut as a refusal quotes input.
QStringList quoted(const QStringList& parts) {
    // Keeps order and count, so a detail still lines up with the part it names.
    QStringList cut;
    cut.reserve(parts.size());
    for (const QString& part : parts) {
        cut.append(quotedInput(part));
    }
    return cut;
}

}  // namespace

// Only the details are cut here; a caller that puts input into the message has to quote it there.
PptxDuziException::PptxDuziException(QString code, QString message, const QStringList& parts)
    : DuziException(std::move(code), std::move(message), quoted(parts)) {}

PptxDuziException malformedPptx(const QString& message, const QStringList& parts) {
    return PptxDuziException(pptx::malformedPackage, message, parts);
}

PptxDuziException _unreadablePresentation(const FormatError& error) {
    log().w(QStringLiteral("The slides of the presentation could not be listed"), error);
    // A slide list error may come without a part; the details are then empty.
    if (const auto* list = dynamic_cast<const PptxSlideListException*>(&error)) {
        return malformedPptx(QStringLiteral("Malformed pptx package: ") + list->message(),
                             list->part() ? QStringList{*list->part()} : QStringList{});
    }
    return malformedPptx(QStringLiteral("Malformed pptx package: the presentation is not readable"));
}

PptxDuziException pptxUnreadablePart(const QString& name, const QString& detail) {
    log().w(QStringLiteral("%1 is not readable XML: %2").arg(name, detail));
    // The name goes in whole as a detail because the constructor cuts it.
    return malformedPptx(QStringLiteral("%1 is not readable XML").arg(quotedInput(name)), {name});
}

XmlDocument parsePptxXmlPart(const QString& name, const QByteArray& bytes) {
    // Charged by size before parsing, so a part beyond the remaining budget is refused before the
    // parser works on it.
    chargeWork(WorkMeter::Steps(bytes.size()) * pptxWork::xmlByte);
    try {
        return readXmlPart(bytes, name);
    } catch (const XmlPartRefusal& e) {
        throw pptxUnreadablePart(name, e.detail());
    } catch (const WorkLimitExceeded&) {
        throw;  // the part reader charges the operation's meter: its refusal, not an unreadable part
    } catch (const std::exception& e) {
        throw pptxUnreadablePart(name, QString::fromUtf8(e.what()));
    }
}

QByteArray serializePptxXmlPart(const QString& name, const pugi::xml_document& document) {
    // Only the writer's own refusal is translated; other exceptions pass through unchanged.
    try {
        return writeXmlPart(document);
    } catch (const XmlPartRefusal& e) {
        throw pptxUnreadablePart(name, e.detail());
    }
}

}  // namespace tressel
