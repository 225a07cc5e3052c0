#pragma once

// The values of PDF area redaction: the marked areas, the output forms and
// the manifest that travels with the sealed original.
#include "api/permission_entry.h"
#include "pdf/pdf_redact_tool.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

namespace tressel {

// `dudIvivd`: the redacted copy itself, readable by everyone.
// `fullyBaked`: that copy sealed once more, readable by openers only.
enum class PdfRedactionFormat { fullyBaked, dudIvivd };

// "PdfRedactionFormat.<name>"
QString toString(PdfRedactionFormat format);

// One marked rectangle, in the form the helper takes it and the manifest
// records it ({"page", "x", "y", "width", "height"}).
using RedactionArea = RedactionRect;

struct PdfRedactionManifest {
    static constexpr const char* kType = "pdf_redaction_v2";
    static constexpr int kImageDpi = 150;

    QString originalFilename;
    QDateTime createdAt;
    int imageDpi = kImageDpi;
    QList<RedactionArea> redactions;

    // "type", "originalFilename", "createdAt" (local time with milliseconds,
    // no zone), "imageDpi", "redactions".
    nlohmann::ordered_json toJson() const;
    // The compact JSON text.
    QString toJsonString() const;
    // True when the object's "type" is "pdf_redaction_v2".
    static bool isPdfRedaction(const nlohmann::ordered_json& object);
};

// What the redaction screen hands back; fixed once made.
class PdfRedactionSubmission {
public:
    PdfRedactionSubmission(QList<RedactionArea> redactions, QList<PermissionEntry> permissions,
                           PdfRedactionFormat selectedFormat)
        : redactions_(std::move(redactions)), permissions_(std::move(permissions)), selectedFormat_(selectedFormat) {}

    const QList<RedactionArea>& redactions() const { return redactions_; }
    const QList<PermissionEntry>& permissions() const { return permissions_; }
    PdfRedactionFormat selectedFormat() const { return selectedFormat_; }

    // The non-empty addresses of the granting ("+") entries, in list order.
    QStringList grantedEmails() const;

private:
    QList<RedactionArea> redactions_;
    QList<PermissionEntry> permissions_;
    PdfRedactionFormat selectedFormat_;
};

}  // namespace tressel
