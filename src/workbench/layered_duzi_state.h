#pragma once

// The layered duzi editor's state: the layers, which units each holds and
// who opens each, as plain data and the pure steps of the layer model. The
// editor's page (workbench/layered_duzi_view.h) runs the steps and rebuilds.
#include "api/exchanged_models.h"
#include "api/permission_entry.h"
#include "sealing/text_redaction.h"
#include "services/layered_tasks.h"
#include "viewers/layer_membership.h"
#include "viewers/thumbnail_source.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QRgb>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

namespace tressel {

// One layer of the editor; a change builds a new value with the same id,
// colour and fixedness.
struct DuziLayer {
    QString id;
    QString name;
    QList<PermissionEntry> permissions;
    QRgb color = 0;
    bool fixed = false;

    DuziLayer withName(QString newName) const { return {id, std::move(newName), permissions, color, fixed}; }
    DuziLayer withPermissions(QList<PermissionEntry> entries) const { return {id, name, std::move(entries), color, fixed}; }
};

inline constexpr QRgb kBasicAccessColor = 0xFF3F3F3F;

// The colour of custom layer number s + 1: eight fixed colours, then hues
// 137.508 degrees apart at saturation 0.62 and lightness 0.40.
QRgb layerColorForSequence(int sequence);

// What the units a file of `fileType` (lower-case extension) is layered by
// are called: "page" (pdf), "slide" (pptx), "column" (xlsx), "section" (docx,
// txt) or "field".
QString layeredUnitWord(const QString& fileType);

// The editor's state. Everything here is plain data and the pure steps of
// the layer model; the view runs them and rebuilds.
struct LayeredDuziViewState {
    QStringList items;
    QHash<QString, FieldDisplay> fieldDisplays;
    LayerMemberships memberships;
    QStringList selectedItems;  // in item order
    QList<std::pair<QString, QString>> fieldPermissions;
    QList<PermissionEntry> basePermissions;
    QList<DuziLayer> layers;
    QString activeLayerId = QStringLiteral("layer-1");
    int nextLayerNumber = 2;
    QString openerText;
    std::optional<QString> openerError;
    QString fileType;
    bool isLoading = true;
    std::optional<QString> loadError;
    int loadGeneration = 0;
    bool isBaking = false;
    std::optional<QByteArray> docxBytes;
    std::shared_ptr<const DocxAnalysisRecord> docxAnalysis;
    PdfDocumentHandle pdfDocument;
    std::shared_ptr<const QList<QByteArray>> slidePreviews;
    double slideAspectRatio = 0;

    // Base openers from the workbench's entries and grant text, Basic Access
    // and "Layer 1".
    static LayeredDuziViewState start(const QList<PermissionEntry>& entries, const QString& grantAccessText);

    bool usesTextRedaction() const;
    bool pageMode() const;  // pdf and pptx
    const DuziLayer& activeLayer() const;
    bool basicAccessActive() const { return activeLayer().fixed; }
    QString baseGrantAccessText() const;
    QString blockedList() const;
    int pageCountForLayer(const DuziLayer& layer) const;
    LayerColors layerColors() const;
    // What the units of the file are called (layeredUnitWord); the plural
    // adds an "s".
    QString unitWord() const;
    QString unitWords() const { return unitWord() + QLatin1Char('s'); }

    void addLayer();
    // Drops a custom layer and its memberships; the layer above it (or
    // Basic Access) becomes the active one when it was.
    void removeLayer(const QString& id);
    void selectLayer(const QString& id);
    void renameActiveLayer(const QString& text);
    // The opener input's text (typing clears a shown error).
    void setOpenerText(const QString& text);
    void addOpenerToActiveLayer(const QString& userEmail);
    void removeOpenerFromLayer(const QString& layerId, const PermissionEntry& entry);
    void handleBasePermissionsChanged(const QList<PermissionEntry>& entries);
    void handleLayerMembershipsChanged(const LayerMemberships& memberships);
    void setAllItemsForActiveLayer(bool select);
    void syncLegacyFieldState();

    ContentPermissions contentPermissionsFromLayers() const;
    // The first problem of the page and field modes, as its message.
    std::optional<QString> validateItems() const;
};

// "<address>" → a "+" e-mail entry, for each non-empty trimmed part.
QList<PermissionEntry> emailEntries(const QString& text);

// The first problem of the text modes' sections, as its message.
std::optional<QString> validateSections(const QList<TextRedaction>& sections);

// Whether `entry` is the owner.
bool isCurrentUserOpener(const PermissionEntry& entry, const QString& userEmail);

}  // namespace tressel
