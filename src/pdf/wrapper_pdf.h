#pragma once

// The cover PDF (".vovi.pdf"): one readable page that explains how to open
// the sealed file attached to it, and the parsed reader that finds a sealed
// file among the attachments of any PDF.
#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tressel {

struct WrapperVoviAttachment {
    QByteArray bytes;   // a copy of the embedded file's data
    QString fileName;   // the embedded file's name as the PDF records it (the sender's
                        // text: check it before it names anything on disk)
};

// Where the cover's four links lead. The defaults are build settings.
struct CoverLinks {
    QString browserOpener;
    QString downloadPage;
    QString webSite;
    QString contactEmail;

    static CoverLinks fromBuild();
};

class WrapperPdf {
public:
    // The application asset drawn at the top of the cover.
    static constexpr const char* kLogoAsset = ":/assets/images/shield_nobg.png";
    static constexpr const char* kAttachmentDescription = "Tressel encrypted file";
    // A compressed attachment that would decode to more than this is passed
    // over (the raw scanner's limit), so a crafted PDF cannot exhaust memory.
    static constexpr qint64 kMaxDecodedAttachmentBytes = 67108864;

    // Builds the cover around the sealed file in a background worker.
    static QCoro::Task<QByteArray> wrap(QByteArray sealed, QString attachmentName);

    // The same work on the calling thread; `logoPath` names the image drawn at
    // the top (the product name stands in when it cannot be read).
    static QByteArray buildCover(const QByteArray& sealed, const QString& attachmentName,
                                 const QString& logoPath = QString::fromLatin1(kLogoAsset),
                                 const CoverLinks& links = CoverLinks::fromBuild());

    // The first attachment whose data begins with the sealed-file magic, or
    // nothing. A PDF that cannot be parsed gives nothing (logged) unless
    // `throwOnParseError` is set, in which case the failure is passed on.
    static std::optional<WrapperVoviAttachment> extractEmbeddedVoviAttachmentFromBytes(
        const QByteArray& pdf, bool throwOnParseError = false);

    // Lowercase hexadecimal SHA-256 of the embedded sealed file, or nothing.
    static std::optional<QString> embeddedVoviChecksumFromBytes(const QByteArray& pdf);

    static QCoro::Task<std::optional<QString>> embeddedVoviChecksumInBackground(QByteArray pdf);
    // Always passes parse failures on.
    static QCoro::Task<std::optional<WrapperVoviAttachment>> extractEmbeddedVoviAttachmentInBackground(
        QByteArray pdf);
};

}  // namespace tressel
