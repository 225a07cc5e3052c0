#pragma once

// Values exchanged between the screens, the services and the server: the
// layered duzi request, the cover choice, the slide descriptor, the
// application version record and the notification details.
#include "api/layer_names.h"
#include "api/permission_entry.h"
#include "sealing/prepared_document.h"
#include "sealing/text_redaction.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace tressel {

// For each selected field, page, section, slide or column: who may open it.
using ContentPermissions = std::vector<std::pair<QString, QList<PermissionEntry>>>;

// What the layered editor hands to the duzi service. Immutable: every
// collection is copied at construction (the prepared document, which a seal
// takes, is shared).
class LayeredDuziRequest {
public:
    struct Values {
        QString file;             // path of the document to duzi
        QString ttl;              // the chosen lifetime, passed through unchanged
        QString grantAccessText;  // the base openers as typed
        QList<PermissionEntry> basePermissions;
        ContentPermissions contentPermissions;  // address grants only
        QList<TextRedaction> textRedactions;    // the marked sections
        std::optional<QByteArray> preReadContent;
        // The document as an engine read it for this seal while the sender
        // confirmed it (a Word document's), taken by the first seal; copies
        // of the request share it.
        std::shared_ptr<PreparedDocumentSlot> preparedDocument;
    };

    // Throws std::invalid_argument when a content permission is not a grant
    // to a non-blank address.
    explicit LayeredDuziRequest(Values values);

    LayeredDuziRequest copyWith(std::optional<QList<PermissionEntry>> basePermissions = std::nullopt,
                                std::optional<ContentPermissions> contentPermissions = std::nullopt,
                                std::optional<QString> file = std::nullopt) const;

    const QString& file() const { return v_.file; }
    const QString& ttl() const { return v_.ttl; }
    const QString& grantAccessText() const { return v_.grantAccessText; }
    const QList<PermissionEntry>& basePermissions() const { return v_.basePermissions; }
    const ContentPermissions& contentPermissions() const { return v_.contentPermissions; }
    const QList<TextRedaction>& textRedactions() const { return v_.textRedactions; }
    const std::optional<QByteArray>& preReadContent() const { return v_.preReadContent; }
    const std::shared_ptr<PreparedDocumentSlot>& preparedDocument() const { return v_.preparedDocument; }

    QStringList selectedFields() const;
    // Each field with its distinct addresses (first-seen order) joined by ", ".
    OrderedTextMap toLegacyFieldPermissions() const;

private:
    Values v_;
};

// The cover of a duzi.
struct NoCover {
    bool operator==(const NoCover&) const = default;
};
struct InstructionCover {
    bool operator==(const InstructionCover&) const = default;
};
struct IngredientsCover {
    QString stagedPath;
    bool operator==(const IngredientsCover&) const = default;
};
using CoverChoice = std::variant<NoCover, InstructionCover, IngredientsCover>;

enum class CoverSelection { none, instruction, ingredients };
QString toString(CoverSelection selection);  // "CoverSelection.<name>"

// A slide of a deck; the title takes no part in equality.
struct SlideInfo {
    QString path;
    QString rId;
    int index = 0;  // 1-based position in the deck
    std::optional<QString> title;

    bool operator==(const SlideInfo& other) const {
        return path == other.path && rId == other.rId && index == other.index;
    }
    QString toString() const;
};
size_t qHash(const SlideInfo& slide, size_t seed = 0);

struct AppVersionInfo {
    QString version;
    qint64 buildNumber = 0;
    bool isCritical = false;
    std::optional<QString> minimumVersion;
    std::optional<QString> releaseNotes;
    std::optional<QString> downloadUrl;
    std::optional<QString> storeUrl;
    std::optional<QString> bundleId;

    // Throws std::invalid_argument when "version" or "build_number" is
    // missing or a member has the wrong kind.
    static AppVersionInfo fromJson(const Json& object);
    Json toJson() const;
    QString toString() const;
};

struct VersionCheckResult {
    bool needsUpdate = false;
    bool isCritical = false;
    std::optional<AppVersionInfo> versionInfo;
    std::optional<QString> error;

    static VersionCheckResult upToDate() { return {}; }
    static VersionCheckResult updateAvailable(bool isCritical, std::optional<AppVersionInfo> info) {
        return {true, isCritical, std::move(info), std::nullopt};
    }
    static VersionCheckResult failed(QString text) { return {false, false, std::nullopt, std::move(text)}; }
    QString toString() const;
};

struct NotificationDetails {
    QString id;
    QString type;
    QString title;
    QString toString() const;
};

}  // namespace tressel
