/*
 * Builds the refusals for Word documents and words the lines about unsupported parts. The three
 * factories share one feature code and differ in the reason and details they pass on.
 */
#include "word/docx_duzi_exception.h"

namespace tressel {

namespace {

// The first text speaks of one part, the second of several; they are set by position, so the order
// matters.
const UnsupportedPartWording kUnsupportedPartWording = {
    QStringLiteral("\u2014 Tressel redacts documents whose parts it has reviewed, and this one is not among them"),
    QStringLiteral("\u2014 Tressel redacts documents whose parts it has reviewed, and these are not among them")};

}  // namespace

QString DocxDuziException::toString() const { return code() + QStringLiteral(": ") + DuziException::toString(); }

UnsupportedPartWording DocxDuziException::unsupportedPartWording() const { return kUnsupportedPartWording; }

DocxDuziException invalidDocx(const QString& detail) {
    return DocxDuziException(docx::unsupportedFeature, docx::notValidDocx, {detail});
}

DocxDuziException unsafeToRedact(const QStringList& details) {
    return DocxDuziException(docx::unsupportedFeature, docx::cannotBeSafelyRedacted, details);
}

DocxDuziException tooLargeDocx(const QString& detail) {
    return DocxDuziException(docx::unsupportedFeature, docx::tooLargeToRead, {detail});
}

QString describeDocxBlocker(const DocxDuziException& error) { return describeRefusal(error); }

QStringList summarizeDocxOffenders(const QStringList& details) {
    return foldUnsupportedParts(details, kUnsupportedPartWording);
}

// The line made here is recognised again by docxUnsupportedPartOf and folded by
// summarizeDocxOffenders, so all three must use the same wording.
QString docxUnsupportedPartOffender(const QString& partName) {
    return unsupportedPartLine(partName, kUnsupportedPartWording);
}

std::optional<QString> docxUnsupportedPartOf(const QString& line) {
    return unsupportedPartOf(line, kUnsupportedPartWording);
}

}  // namespace tressel
