/*
 * Turns the redaction values into the forms other code reads: the manifest as JSON, the format's
 * name and the list of granted addresses. The "type" that toJson writes is the one isPdfRedaction
 * looks for, so both rest on kType.
 */
#include "pdf/pdf_redaction.h"

namespace tressel {

QString toString(PdfRedactionFormat format) {
    return format == PdfRedactionFormat::fullyBaked ? QStringLiteral("PdfRedactionFormat.fullyBaked")
                                                    : QStringLiteral("PdfRedactionFormat.dudIvivd");
}

nlohmann::ordered_json PdfRedactionManifest::toJson() const {
    // Starting from array() makes an empty list come out as [] and not as null.
    nlohmann::ordered_json areas = nlohmann::ordered_json::array();
    for (const RedactionArea& area : redactions) {
        areas.push_back(area.toJson());
    }
    return nlohmann::ordered_json{
        {"type", kType},
        {"originalFilename", originalFilename.toStdString()},
        {"createdAt", createdAt.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString()},
        {"imageDpi", imageDpi},
        {"redactions", areas}};
}

QString PdfRedactionManifest::toJsonString() const { return QString::fromStdString(toJson().dump()); }

bool PdfRedactionManifest::isPdfRedaction(const nlohmann::ordered_json& object) {
    if (!object.is_object()) {
        return false;
    }
    const auto type = object.find("type");
    // is_string() has to come before get(), which throws on any other type.
    return type != object.end() && type->is_string() && type->get<std::string>() == kType;
}

QStringList PdfRedactionSubmission::grantedEmails() const {
    QStringList emails;
    for (const PermissionEntry& entry : permissions_) {
        // An address granted by two entries is listed twice.
        if (entry.direction() == QLatin1String("+") && entry.emailAddress() && !entry.emailAddress()->isEmpty()) {
            emails << *entry.emailAddress();
        }
    }
    return emails;
}

}  // namespace tressel
