#include "workbench/layered_duzi_view.h"

#include "workbench/workbench_widgets.h"

#include "excel/xlsx_duzi_exception.h"
#include "foundation/crash_reporter.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "sealing/guarded_worker.h"
#include "shell/connectivity_port.h"
#include "shell/route_observer.h"
#include "shell/snack_bar.h"
#include "shell/theme.h"
#include "viewers/docx_strip_disclosure_dialog.h"
#include "viewers/layered_list_view.h"
#include "viewers/layered_page_view.h"
#include "viewers/redaction_list_panel.h"
#include "viewers/view_icons.h"
#include "viewers/view_parts.h"
#include "word/docx_duzi_exception.h"

#include <QColor>
#include <QFileInfo>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tressel {

// ---- layer model ----

QRgb layerColorForSequence(int sequence) {
    static constexpr QRgb kPalette[] = {0xFF2563EB, 0xFF7C3AED, 0xFF0F766E, 0xFFC2410C,
                                        0xFFBE185D, 0xFF4D7C0F, 0xFF0369A1, 0xFFB45309};
    if (sequence >= 0 && sequence < 8) {
        return kPalette[sequence];
    }
    const double hue = std::fmod(sequence * 137.508, 360.0);
    const double saturation = 0.62;
    const double lightness = 0.40;
    const double chroma = (1 - std::abs(2 * lightness - 1)) * saturation;
    const double sector = hue / 60.0;
    const double x = chroma * (1 - std::abs(std::fmod(sector, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    if (sector < 1) {
        r = chroma, g = x;
    } else if (sector < 2) {
        r = x, g = chroma;
    } else if (sector < 3) {
        g = chroma, b = x;
    } else if (sector < 4) {
        g = x, b = chroma;
    } else if (sector < 5) {
        r = x, b = chroma;
    } else {
        r = chroma, b = x;
    }
    const double m = lightness - chroma / 2;
    auto channel = [m](double v) { return std::clamp(static_cast<int>(std::lround((v + m) * 255)), 0, 255); };
    return qRgba(channel(r), channel(g), channel(b), 255);
}

QString formatLayeredTtl(const QString& ttl) {
    if (ttl == QLatin1String("*")) {
        return QStringLiteral("Never expires");
    }
    static const QHash<QString, QString> known = {{QStringLiteral("3600"), QStringLiteral("1 Hour")},
                                                  {QStringLiteral("86400"), QStringLiteral("24 Hours")},
                                                  {QStringLiteral("604800"), QStringLiteral("1 Week")},
                                                  {QStringLiteral("2592000"), QStringLiteral("1 Month")}};
    return known.value(ttl, ttl + QStringLiteral(" seconds"));
}

QList<PermissionEntry> emailEntries(const QString& text) {
    QList<PermissionEntry> entries;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString address = part.trimmed();
        if (!address.isEmpty()) {
            entries << PermissionEntry::email(address);
        }
    }
    return entries;
}

std::optional<QString> validateSections(const QList<TextRedaction>& sections) {
    if (const auto duplicate = findDuplicateTextRedactionFieldName(sections)) {
        return QStringLiteral("Each section needs a unique name. \"%1\" is used more than once.").arg(*duplicate);
    }
    for (const TextRedaction& section : sections) {
        if (section.permissions().trimmed().isEmpty()) {
            continue;
        }
        if (const auto error = PermissionEmailValidator::validateList(section.permissions())) {
            return section.fieldName() + QStringLiteral(": ") + *error;
        }
    }
    return std::nullopt;
}

bool isCurrentUserOpener(const PermissionEntry& entry, const QString& userEmail) {
    return entry.emailAddress().value_or(QString()).trimmed().toLower() == userEmail.trimmed().toLower();
}

LayeredDuziViewState LayeredDuziViewState::start(const QList<PermissionEntry>& entries,
                                                 const QString& grantAccessText) {
    LayeredDuziViewState s;
    s.basePermissions = entries;
    for (const QString& part : grantAccessText.split(QLatin1Char(','))) {
        const QString address = part.trimmed();
        if (address.isEmpty()) {
            continue;
        }
        const bool known = std::any_of(s.basePermissions.begin(), s.basePermissions.end(), [&](const auto& e) {
            return e.emailAddress() && e.emailAddress()->toLower() == address.toLower();
        });
        if (!known) {
            s.basePermissions << PermissionEntry::email(address);
        }
    }
    s.layers = {DuziLayer{kBasicAccessLayerId, QStringLiteral("Basic Access"), s.basePermissions, kBasicAccessColor, true},
                DuziLayer{QStringLiteral("layer-1"), QStringLiteral("Layer 1"), {}, layerColorForSequence(0), false}};
    return s;
}

bool LayeredDuziViewState::usesTextRedaction() const {
    return fileType == QLatin1String("txt") || fileType == QLatin1String("docx");
}

bool LayeredDuziViewState::pageMode() const {
    return fileType == QLatin1String("pdf") || fileType == QLatin1String("pptx");
}

const DuziLayer& LayeredDuziViewState::activeLayer() const {
    for (const DuziLayer& layer : layers) {
        if (layer.id == activeLayerId) {
            return layer;
        }
    }
    return layers.front();
}

QString LayeredDuziViewState::baseGrantAccessText() const {
    QStringList addresses;
    for (const PermissionEntry& entry : basePermissions) {
        if (entry.isGrant() && entry.emailAddress() && !entry.emailAddress()->isEmpty()) {
            addresses << *entry.emailAddress();
        }
    }
    return addresses.join(QStringLiteral(", "));
}

QString LayeredDuziViewState::blockedList() const {
    QStringList names;
    for (const PermissionEntry& entry : basePermissions) {
        if (entry.direction() == QLatin1String("-") && !names.contains(entry.displayName())) {
            names << entry.displayName();
        }
    }
    return names.join(QStringLiteral(", "));
}

int LayeredDuziViewState::pageCountForLayer(const DuziLayer& layer) const {
    int count = 0;
    for (const QString& item : items) {
        const QStringList custom = customLayersOf(memberships, item);
        if (layer.fixed ? custom.isEmpty() : custom.contains(layer.id)) {
            ++count;
        }
    }
    return count;
}

LayerColors LayeredDuziViewState::layerColors() const {
    LayerColors colors;
    for (const DuziLayer& layer : layers) {
        colors.append({layer.id, QColor::fromRgba(layer.color)});
    }
    return colors;
}

QString LayeredDuziViewState::unitWord() const {
    return pageMode() ? QStringLiteral("page") : QStringLiteral("field");
}

void LayeredDuziViewState::addLayer() {
    const int n = nextLayerNumber++;
    const QString id = QStringLiteral("layer-%1").arg(n);
    layers.append(DuziLayer{id, QStringLiteral("Layer %1").arg(n), {}, layerColorForSequence(n - 1), false});
    activeLayerId = id;
    openerText.clear();
    openerError.reset();
}

void LayeredDuziViewState::selectLayer(const QString& id) {
    if (id == activeLayerId) {
        return;
    }
    activeLayerId = id;
    openerText.clear();
    openerError.reset();
}

void LayeredDuziViewState::renameActiveLayer(const QString& text) {
    for (DuziLayer& layer : layers) {
        if (layer.id == activeLayerId && !layer.fixed) {
            int start = 0;
            while (start < text.size() && text.at(start).isSpace()) {
                ++start;
            }
            layer = layer.withName(text.mid(start));
        }
    }
}

void LayeredDuziViewState::setOpenerText(const QString& text) {
    openerText = text;
    openerError.reset();
}

void LayeredDuziViewState::addOpenerToActiveLayer(const QString& userEmail) {
    const QString address = openerText.trimmed();
    if (address.isEmpty()) {
        openerError = QStringLiteral("Enter a person or domain.");
        return;
    }
    if (!PermissionEmailValidator::isValidPattern(address)) {
        openerError = QStringLiteral("Enter a valid email or domain pattern.");
        return;
    }
    openerText.clear();
    openerError.reset();
    if (address.toLower() == userEmail.trimmed().toLower()) {
        return;  // the owner opens every layer anyway
    }
    for (DuziLayer& layer : layers) {
        if (layer.id != activeLayerId || layer.fixed) {
            continue;
        }
        const bool known = std::any_of(layer.permissions.begin(), layer.permissions.end(), [&](const auto& e) {
            return e.emailAddress() && e.emailAddress()->toLower() == address.toLower();
        });
        if (!known) {
            QList<PermissionEntry> entries = layer.permissions;
            entries << PermissionEntry::email(address);
            layer = layer.withPermissions(entries);
        }
    }
    syncLegacyFieldState();
}

void LayeredDuziViewState::removeOpenerFromLayer(const QString& layerId, const PermissionEntry& entry) {
    for (DuziLayer& layer : layers) {
        if (layer.id == layerId && !layer.fixed) {
            QList<PermissionEntry> entries = layer.permissions;
            entries.removeAll(entry);
            layer = layer.withPermissions(entries);
        }
    }
    syncLegacyFieldState();
}

void LayeredDuziViewState::handleBasePermissionsChanged(const QList<PermissionEntry>& entries) {
    basePermissions = entries;
    layers.front() = layers.front().withPermissions(entries);
}

void LayeredDuziViewState::handleLayerMembershipsChanged(const LayerMemberships& given) {
    memberships = given;
    syncLegacyFieldState();
}

void LayeredDuziViewState::setAllItemsForActiveLayer(bool select) {
    if (basicAccessActive()) {
        return;
    }
    LayerMemberships copy = memberships;
    for (const QString& item : items) {
        copy = withLayerMembership(copy, item, activeLayerId, select);
    }
    handleLayerMembershipsChanged(copy);
}

void LayeredDuziViewState::syncLegacyFieldState() {
    QHash<QString, QStringList> layerEmails;
    for (const DuziLayer& layer : layers) {
        if (layer.fixed) {
            continue;
        }
        QStringList addresses;
        for (const PermissionEntry& entry : layer.permissions) {
            if (entry.emailAddress()) {
                addresses << *entry.emailAddress();
            }
        }
        layerEmails.insert(layer.id, addresses);
    }
    fieldPermissions = mapLayerMembershipsToFieldPermissions(items, memberships, layerEmails);
    selectedItems.clear();
    for (const auto& [item, addresses] : fieldPermissions) {
        selectedItems << item;
    }
}

ContentPermissions LayeredDuziViewState::contentPermissionsFromLayers() const {
    ContentPermissions content;
    for (const QString& item : selectedItems) {
        QList<PermissionEntry> entries;
        for (const QString& id : customLayersOf(memberships, item)) {
            for (const DuziLayer& layer : layers) {
                if (layer.id != id || layer.fixed) {
                    continue;
                }
                for (const PermissionEntry& entry : layer.permissions) {
                    if (!entries.contains(entry)) {
                        entries << entry;
                    }
                }
            }
        }
        content.emplace_back(item, entries);
    }
    return content;
}

std::optional<QString> LayeredDuziViewState::validateItems() const {
    for (const auto& [item, addresses] : fieldPermissions) {
        if (addresses.trimmed().isEmpty()) {
            continue;
        }
        if (const auto error = PermissionEmailValidator::validateList(addresses)) {
            return item + QStringLiteral(": ") + *error;
        }
    }
    return std::nullopt;
}

// ---- the page ----

namespace {

QString typeOf(const QString& path) {
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : path.mid(dot + 1).toLower();
}

QLabel* styledLabel(const QString& text, TextStyle style, const QString& key = {}) {
    QLabel* label = plainLabel(text, key);
    setTextStyle(label, style);
    return label;
}

// A row that reports clicks on itself (a layer card's header).
class TapRow : public QWidget {
public:
    explicit TapRow(std::function<void()> onTap) : onTap_(std::move(onTap)) { setCursor(Qt::PointingHandCursor); }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_) {
            onTap_();
        }
    }

private:
    std::function<void()> onTap_;
};

// A round dot of a layer's colour.
class LayerDot : public QWidget {
public:
    explicit LayerDot(QRgb colour) : colour_(colour) { setFixedSize(12, 12); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(colour_));
        painter.drawEllipse(rect().adjusted(1, 1, -1, -1));
    }

private:
    QRgb colour_;
};

// A page with a folded corner: the mark of the failure card.
class DocumentMark : public QWidget {
public:
    explicit DocumentMark(QRgb colour) : colour_(colour) {
        setObjectName(QStringLiteral("layered_failure_mark"));
        setFixedSize(32, 40);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor::fromRgba(colour_), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPolygonF page({QPointF(4, 2), QPointF(20, 2), QPointF(28, 10), QPointF(28, 38), QPointF(4, 38)});
        painter.drawPolygon(page);
        painter.drawPolyline(QPolygonF({QPointF(20, 2), QPointF(20, 10), QPointF(28, 10)}));
        for (int y : {18, 24, 30}) {
            painter.drawLine(QPointF(9, y), QPointF(23, y));
        }
    }

private:
    QRgb colour_;
};

}  // namespace

LayeredDuziView::LayeredDuziView(Inputs inputs, QWidget* parent) : LayeredDuziView(std::move(inputs), Services{}, parent) {}

LayeredDuziView::LayeredDuziView(Inputs inputs, Services services, QWidget* parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      services_(std::move(services)),
      state_(LayeredDuziViewState::start(inputs_.entries, inputs_.grantAccessText)),
      controller_(new TextRedactionController(this)) {
    setObjectName(QStringLiteral("layered_duzi_view"));
    setProperty("surface", QStringLiteral("scaffold"));
    setAttribute(Qt::WA_StyledBackground);
    if (!services_.loader) {
        services_.loader = [items = services_.initialItems](QString path) -> QCoro::Task<LayeredLoad> {
            LayeredLoad load;
            load.fileType = typeOf(path);
            load.items = items;
            co_return load;
        };
    }
    if (!services_.showMessage) {
        services_.showMessage = [this](const QString& text, QRgb colour, std::chrono::milliseconds duration) {
            showSnackBar(this, text, colour, duration);
        };
    }
    if (!services_.confirmDocx) {
        services_.confirmDocx = [](LayeredDuziView&, std::optional<QByteArray>,
                                   QList<TextRedaction>) -> QCoro::Task<bool> { co_return true; };
    }
    if (!services_.confirmXlsx) {
        services_.confirmXlsx = [](LayeredDuziView& view, QStringList) -> QCoro::Task<std::optional<QByteArray>> {
            auto read = [path = view.inputs().file] { return readFile(path); };
            co_return co_await runInBackground(std::move(read));
        };
    }
    if (!services_.closePage) {
        services_.closePage = [](LayeredDuziView& view, bool result) { completeOwningRoute(&view, result); };
    }
    if (!services_.reportFailure) {
        services_.reportFailure = [](const QString& context, const QString& error) {
            reportToCrashReporter(context, error);
        };
    }

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget;
    page->setMaximumWidth(kMaxContentWidth);
    outer->addWidget(page);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(12);
    column->addWidget(buildHeader());
    body_ = new QWidget;
    body_->setObjectName(QStringLiteral("layered_body"));
    bodyColumn_ = new QVBoxLayout(body_);
    bodyColumn_->setContentsMargins(0, 0, 0, 0);
    bodyColumn_->setSpacing(8);
    column->addWidget(body_, 1);
    column->addWidget(buildActionBar());

    connect(controller_, &TextRedactionController::changed, this, [this] {
        updateHeader();
        updateActionBar();
    });
    if (services_.connectivity) {
        connect(services_.connectivity, &ConnectivityPort::changed, this, [this] { updateActionBar(); });
    }
    rebuild();
}

LayeredDuziView::~LayeredDuziView() { closeRemoved(); }

void LayeredDuziView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!started_) {
        started_ = true;
        lastNarrow_ = narrow();
        _loadFileFields();
    }
}

void LayeredDuziView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (started_ && narrow() != lastNarrow_) {
        lastNarrow_ = narrow();
        rebuildBody();
        updateHeader();
    }
}

void LayeredDuziView::closeRemoved() {
    if (closed_) {
        return;
    }
    closed_ = true;
    ++state_.loadGeneration;
    state_.pdfDocument.reset();
    controller_->dispose();
}

void LayeredDuziView::closeEditor() {
    closeRemoved();
    services_.closePage(*this, false);
}

void LayeredDuziView::showMessage(const QString& text, QRgb colour, std::chrono::milliseconds duration) {
    if (!closed_) {
        services_.showMessage(text, colour, duration);
    }
}

bool LayeredDuziView::online() const { return !services_.connectivity || services_.connectivity->hasInternet(); }

int LayeredDuziView::selectionCount() const {
    return state_.usesTextRedaction() ? static_cast<int>(controller_->redactions().size())
                                      : static_cast<int>(state_.selectedItems.size());
}

bool LayeredDuziView::canDuzi(bool isOnline) const {
    return isOnline && !state_.isLoading && !state_.loadError && selectionCount() > 0;
}

std::optional<QString> LayeredDuziView::_validateAllFields() {
    const std::optional<QString> problem =
        state_.usesTextRedaction() ? validateSections(controller_->redactions()) : state_.validateItems();
    if (problem) {
        showMessage(*problem, barColor::error, kMessageDuration);
    }
    return problem;
}

QString LayeredDuziView::statusText() const {
    if (!online()) {
        return QStringLiteral("OFFLINE · RECONNECT TO DUZI");
    }
    if (state_.usesTextRedaction()) {
        return QStringLiteral("%1 SECTIONS · READY TO LAYER").arg(selectionCount());
    }
    return QStringLiteral("%1 ASSIGNED %2 · %3 LAYERS")
        .arg(selectionCount())
        .arg(state_.pageMode() ? QStringLiteral("PAGES") : QStringLiteral("FIELDS"))
        .arg(state_.layers.size());
}

QString LayeredDuziView::headerFactsText() const {
    return formatLayeredTtl(inputs_.ttl).toUpper() + QStringLiteral(" · ") + QString::number(selectionCount()) +
           QStringLiteral(" SELECTED");
}

QString LayeredDuziView::helpText() const {
    const DuziLayer& layer = state_.activeLayer();
    if (layer.fixed) {
        return QStringLiteral("Pages not assigned to another layer remain in Basic Access.");
    }
    const QString unit = state_.unitWord();
    const QString name = layer.name.isEmpty() ? QStringLiteral("this layer") : layer.name;
    return QStringLiteral("Select every %1 that belongs to %2. A %1 can belong to several layers.").arg(unit, name);
}

// ---- operations ----

void LayeredDuziView::_addLayer() {
    state_.addLayer();
    rebuild();
}

void LayeredDuziView::_selectLayer(const QString& id) {
    if (id == state_.activeLayerId) {
        return;
    }
    state_.selectLayer(id);
    rebuild();
}

void LayeredDuziView::_renameActiveLayer(const QString& text) {
    // The name field stays as typed; only what shows the name elsewhere follows.
    state_.renameActiveLayer(text);
    if (helpLabel_) {
        helpLabel_->setText(helpText());
    }
}

void LayeredDuziView::_addOpenerToActiveLayer() {
    state_.addOpenerToActiveLayer(inputs_.userEmail);
    rebuild();
}

void LayeredDuziView::_removeOpenerFromLayer(const QString& layerId, const PermissionEntry& entry) {
    state_.removeOpenerFromLayer(layerId, entry);
    rebuild();
}

void LayeredDuziView::_handleBasePermissionsChanged(QList<PermissionEntry> entries) {
    state_.handleBasePermissionsChanged(entries);
    rebuild();
}

void LayeredDuziView::_handleLayerMembershipsChanged(LayerMemberships memberships) {
    if (state_.isBaking) {
        return;
    }
    state_.handleLayerMembershipsChanged(memberships);
    rebuild();
}

void LayeredDuziView::_setAllItemsForActiveLayer(bool select) {
    if (state_.isBaking) {
        return;
    }
    state_.setAllItemsForActiveLayer(select);
    rebuild();
}

void LayeredDuziView::_handleTextRedactionFieldNameChanged(int section, const QString& name) {
    controller_->updateFieldName(section, name);
    rebuild();
}

void LayeredDuziView::_handleTextRedactionPermissionsChanged(int section, const QString& text) {
    controller_->updatePermissions(section, text);
    rebuild();
}

void LayeredDuziView::setLoadError(const QString& text) {
    if (closed_) {
        return;
    }
    state_.loadError = text;
    rebuild();
}

QString LayeredDuziView::describeFailure(std::exception_ptr error, const QString& context) {
    try {
        std::rethrow_exception(error);
    } catch (const DocxDuziException& refusal) {
        return describeDocxBlockerGrouped(refusal);
    } catch (const XlsxDuziException& refusal) {
        return describeXlsxBlocker(refusal);
    } catch (const std::exception& other) {
        log().e(context, other);
        services_.reportFailure(context, QString::fromUtf8(other.what()));
    } catch (...) {
        log().e(context, QStringLiteral("unknown error"));
        services_.reportFailure(context, QStringLiteral("unknown error"));
    }
    return kReadFailure;
}

// ---- loading ----

QCoro::Task<void> LayeredDuziView::_loadFileFields() {
    const int generation = ++state_.loadGeneration;
    state_.isLoading = true;
    state_.loadError.reset();
    rebuild();
    QPointer<LayeredDuziView> self(this);
    auto loader = services_.loader;
    std::optional<LayeredLoad> load;
    std::exception_ptr failure;
    try {
        load = co_await loader(inputs_.file);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->closed_ || self->state_.loadGeneration != generation) {
        co_return;  // a newer load or the page's removal: what this one opened goes with `load`
    }
    if (failure) {
        QString text;
        try {
            std::rethrow_exception(failure);
        } catch (const DocxDuziException& refusal) {
            log().w(QStringLiteral("Document rejected while analyzing it: ") + QString::fromUtf8(refusal.what()));
            text = describeDocxBlockerGrouped(refusal);
        } catch (const XlsxDuziException& refusal) {
            log().w(QStringLiteral("Workbook rejected while reading its columns: ") +
                    QString::fromUtf8(refusal.what()));
            text = describeXlsxBlocker(refusal);
        } catch (...) {
            text = self->describeFailure(std::current_exception(), QStringLiteral("Could not load the file"));
        }
        self->state_.isLoading = false;
        self->state_.loadError = text;
        self->rebuild();
        co_return;
    }
    self->applyLoad(std::move(*load));
}

void LayeredDuziView::applyLoad(LayeredLoad load) {
    if (load.text) {
        controller_->initialize(*load.text);
    }
    state_.docxBytes = std::move(load.docxBytes);
    state_.docxAnalysis = std::move(load.docxAnalysis);
    // Replacing the held document closes the one of an earlier load.
    state_.pdfDocument = std::move(load.pdfDocument);
    state_.slidePreviews = std::move(load.slidePreviews);
    state_.slideAspectRatio = load.slideAspectRatio;
    state_.fileType = load.fileType;
    state_.fieldDisplays = std::move(load.fieldDisplays);
    state_.items = std::move(load.items);
    state_.isLoading = false;
    state_.syncLegacyFieldState();
    rebuild();
}

// ---- the duzi run ----

QCoro::Task<void> LayeredDuziView::_startLayeredBaking() {
    if (state_.isBaking) {
        co_return;
    }
    state_.isBaking = true;
    rebuild();
    QPointer<LayeredDuziView> self(this);
    if (_validateAllFields()) {
        state_.isBaking = false;
        rebuild();
        co_return;
    }
    const bool textMode = state_.usesTextRedaction();
    const QList<TextRedaction> sections = textMode ? controller_->redactions() : QList<TextRedaction>{};
    ContentPermissions content;
    if (textMode) {
        for (const TextRedaction& section : sections) {
            const QList<PermissionEntry> entries = emailEntries(section.permissions());
            auto found = std::find_if(content.begin(), content.end(),
                                      [&](const auto& pair) { return pair.first == section.fieldName(); });
            if (found != content.end()) {
                found->second = entries;
            } else {
                content.emplace_back(section.fieldName(), entries);
            }
        }
    } else {
        content = state_.contentPermissionsFromLayers();
    }
    const QList<PermissionEntry> base = state_.basePermissions;
    const QString grantText = state_.baseGrantAccessText();
    std::optional<QByteArray> preRead = state_.fileType == QLatin1String("docx") ? state_.docxBytes : std::nullopt;

    if (state_.fileType == QLatin1String("docx")) {
        auto confirm = services_.confirmDocx;
        const bool goOn = co_await confirm(*this, state_.docxBytes, sections);
        if (!self || self->closed_) {
            co_return;
        }
        if (!goOn) {
            self->state_.isBaking = false;
            self->rebuild();
            co_return;
        }
    } else if (state_.fileType == QLatin1String("xlsx")) {
        QStringList fields;
        for (const auto& [field, entries] : content) {
            fields << field;
        }
        auto confirm = services_.confirmXlsx;
        std::optional<QByteArray> bytes = co_await confirm(*this, fields);
        if (!self || self->closed_) {
            co_return;
        }
        if (!bytes) {
            self->state_.isBaking = false;
            self->rebuild();
            co_return;
        }
        preRead = std::move(bytes);
    }

    bool succeeded = false;
    std::exception_ptr failure;
    try {
        Json sectionMaps = Json::array();
        for (const TextRedaction& section : sections) {
            sectionMaps.push_back(section.toJson());
        }
        LayeredDuziRequest request(LayeredDuziRequest::Values{inputs_.file, inputs_.ttl, grantText, base, content,
                                                              std::move(sectionMaps), std::move(preRead)});
        auto onDuzi = inputs_.onDuzi;
        if (!onDuzi) {
            throw std::logic_error("no duzi is wired to the editor");
        }
        succeeded = co_await onDuzi(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->closed_) {
        co_return;
    }
    if (failure) {
        self->state_.isBaking = false;
        self->reportDuziFailure(failure);
        self->rebuild();
        co_return;
    }
    if (succeeded) {
        self->closeRemoved();
        self->services_.closePage(*self, true);
        co_return;
    }
    self->state_.isBaking = false;
    self->rebuild();
}

void LayeredDuziView::reportDuziFailure(std::exception_ptr error) {
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const XlsxDuziException& refusal) {
        log().e(QStringLiteral("Layered duzi failed"), refusal);
        text = describeXlsxBlocker(refusal);
    } catch (const std::exception& other) {
        log().e(QStringLiteral("Layered duzi failed"), other);
        services_.reportFailure(QStringLiteral("Layered duzi failed"), QString::fromUtf8(other.what()));
        text = QStringLiteral("Baking failed: ") + withoutExceptionWords(QString::fromUtf8(other.what())).trimmed();
    } catch (...) {
        log().e(QStringLiteral("Layered duzi failed"), QStringLiteral("unknown error"));
        services_.reportFailure(QStringLiteral("Layered duzi failed"), QStringLiteral("unknown error"));
        text = QStringLiteral("Baking failed: unknown error");
    }
    showMessage(text, barColor::error, kFailureDuration);
}

// ---- building the page ----

void LayeredDuziView::rebuild() {
    updateHeader();
    rebuildBody();
    updateActionBar();
}

QWidget* LayeredDuziView::buildHeader() {
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("layered_header"));
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    headerRow_ = new QBoxLayout(QBoxLayout::LeftToRight);
    headerRow_->setSpacing(8);
    column->addLayout(headerRow_);

    auto* left = new QHBoxLayout;
    left->setSpacing(12);
    auto* back = new QPushButton(QStringLiteral("‹  Duzi setup"));
    back->setObjectName(QStringLiteral("layered_back_button"));
    setButtonKind(back, ButtonKind::text);
    back->setStyleSheet(QStringLiteral("QPushButton { padding: 10px 10px; }"));
    connect(back, &QPushButton::clicked, this, [this] { closeEditor(); });
    left->addWidget(back);
    left->addWidget(styledLabel(QStringLiteral("Ridor Evoz"), TextStyle::title, QStringLiteral("layered_title")));
    left->addStretch(1);
    headerRow_->addLayout(left, 1);

    auto* fileColumn = new QVBoxLayout;
    fileColumn->setSpacing(2);
    displayNameLabel_ = styledLabel(QString(), TextStyle::labelLarge, QStringLiteral("layered_display_name"));
    factsLabel_ = styledLabel(QString(), TextStyle::labelSmall, QStringLiteral("layered_header_facts"));
    fileColumn->addWidget(displayNameLabel_);
    fileColumn->addWidget(factsLabel_);
    headerRow_->addLayout(fileColumn);

    blockedLabel_ = plainLabel(QString(), QStringLiteral("layered_blocked_line"));
    blockedLabel_->setWordWrap(true);
    blockedLabel_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(palette::error)));
    column->addWidget(blockedLabel_);
    return header;
}

void LayeredDuziView::updateHeader() {
    headerRow_->setDirection(narrow() ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    const Qt::Alignment side = narrow() ? Qt::AlignLeft : Qt::AlignRight;
    displayNameLabel_->setAlignment(side);
    factsLabel_->setAlignment(side);
    const QFontMetrics metrics(displayNameLabel_->font());
    displayNameLabel_->setText(metrics.elidedText(inputs_.displayName, Qt::ElideRight, 480));
    displayNameLabel_->setToolTip(inputs_.displayName);
    factsLabel_->setText(headerFactsText());
    const QString blocked = state_.blockedList();
    blockedLabel_->setVisible(!blocked.isEmpty());
    blockedLabel_->setText(QStringLiteral("BLOCKED ") + blocked);
}

QWidget* LayeredDuziView::buildActionBar() {
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("layered_action_bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 8, 0, 0);
    statusLabel_ = styledLabel(QString(), TextStyle::labelSmall, QStringLiteral("layered_status"));
    row->addWidget(statusLabel_, 1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("layered_cancel_button"));
    setButtonKind(cancel, ButtonKind::secondary);
    connect(cancel, &QPushButton::clicked, this, [this] { closeEditor(); });
    row->addWidget(cancel);
    duziButton_ = new QPushButton(QStringLiteral("Duzi layered Vovi"));
    duziButton_->setObjectName(QStringLiteral("duzi_button"));
    duziButton_->setMinimumSize(170, 44);
    setButtonKind(duziButton_, ButtonKind::primary);
    auto* ringBox = new QHBoxLayout(duziButton_);
    ringBox->setContentsMargins(0, 0, 0, 0);
    busyRing_ = new LoadingRing(18);
    busyRing_->setObjectName(QStringLiteral("duzi_button_ring"));
    busyRing_->hide();
    ringBox->addWidget(busyRing_, 0, Qt::AlignCenter);
    connect(duziButton_, &QPushButton::clicked, this, [this] { _startLayeredBaking(); });
    row->addWidget(duziButton_);
    return bar;
}

void LayeredDuziView::updateActionBar() {
    if (!statusLabel_) {
        return;
    }
    statusLabel_->setText(statusText());
    duziButton_->setEnabled(canDuzi(online()) && !state_.isBaking);
    duziButton_->setText(state_.isBaking ? QString() : QStringLiteral("Duzi layered Vovi"));
    busyRing_->setVisible(state_.isBaking);
    factsLabel_->setText(headerFactsText());
}

void LayeredDuziView::rebuildBody() {
    const bool textMode = !state_.isLoading && !state_.loadError && state_.usesTextRedaction();
    const bool itemsMode = !state_.isLoading && !state_.loadError && !state_.usesTextRedaction();
    const QString kind = state_.isLoading ? QStringLiteral("loading")
                         : state_.loadError ? QStringLiteral("failure")
                         : textMode         ? QStringLiteral("text")
                                            : QStringLiteral("items");
    const QString layoutKey = kind + (narrow() ? QStringLiteral(":narrow") : QStringLiteral(":wide")) +
                              QStringLiteral(":") + state_.fileType;
    const bool same = body_->property("layoutKey").toString() == layoutKey;
    if (same && itemsMode) {
        // The live workspace follows the state in place (thumbnails and
        // scroll positions stay).
        QLayout* list = layersList_->layout();
        const bool inputFocused = openerInput_ && openerInput_->hasFocus();
        openerInput_ = nullptr;
        keepBaseEditor();
        clearLayout(list);
        for (const DuziLayer& layer : state_.layers) {
            list->addWidget(buildLayerCard(layer));
        }
        settleBaseEditor();
        if (inputFocused && openerInput_) {
            openerInput_->setFocus();
        }
        for (auto* button : itemsHeader_->findChildren<QPushButton*>()) {
            button->setVisible(!state_.basicAccessActive());
        }
        helpLabel_->setText(helpText());
        LayeredItemInputs in{state_.items,
                             state_.activeLayerId,
                             state_.basicAccessActive(),
                             state_.memberships,
                             state_.layerColors(),
                             [this](LayerMemberships m) { _handleLayerMembershipsChanged(std::move(m)); }};
        if (pageView_) {
            pageView_->setInputs(in, currentThumbnailSource());
        }
        if (listView_) {
            listView_->setInputs(in, state_.fieldDisplays);
        }
    } else if (same && textMode) {
        if (baseEditor_) {
            baseEditor_->setInputs(baseEditorInputs());
        }
    } else if (!same || kind == QLatin1String("failure")) {
        body_->setProperty("layoutKey", layoutKey);
        keepBaseEditor();
        clearLayout(bodyColumn_);
        workspace_ = nullptr;
        layersList_ = nullptr;
        itemsHeader_ = nullptr;
        helpLabel_ = nullptr;
        openerInput_ = nullptr;
        if (state_.isLoading) {
            auto* holder = new QWidget;
            holder->setObjectName(QStringLiteral("layered_loading"));
            auto* center = new QVBoxLayout(holder);
            center->addStretch(1);
            center->addWidget(new LoadingRing(32), 0, Qt::AlignHCenter);
            center->addStretch(1);
            bodyColumn_->addWidget(holder, 1);
        } else if (state_.loadError) {
            bodyColumn_->addWidget(buildLoadFailure(), 1);
        } else {
            if (services_.modeBar) {
                if (QWidget* bar = services_.modeBar(*this)) {
                    bodyColumn_->addWidget(bar);
                }
            }
            workspace_ = textMode ? buildTextWorkspace() : buildPageWorkspace();
            bodyColumn_->addWidget(workspace_, 1);
        }
        settleBaseEditor();
    }
    if (workspace_) {
        workspace_->setEnabled(!state_.isBaking);
    }
}

PdfThumbnailSource LayeredDuziView::currentThumbnailSource() const {
    if (state_.fileType == QLatin1String("pdf")) {
        return PdfPathThumbnailSource{inputs_.file, state_.pdfDocument};
    }
    if (state_.fileType == QLatin1String("pptx")) {
        if (!state_.slidePreviews) {
            return PowerPointThumbnailUnavailable{};
        }
        return PowerPointThumbnailSource{state_.slidePreviews,
                                         state_.slideAspectRatio > 0 ? state_.slideAspectRatio : 16.0 / 9.0};
    }
    return std::monostate{};
}

QWidget* LayeredDuziView::buildLoadFailure() {
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("layered_load_failure"));
    auto* center = new QVBoxLayout(holder);
    center->addStretch(1);
    auto* card = new QWidget;
    card->setMaximumWidth(520);
    QVBoxLayout* column = cardColumn(card, QStringLiteral("layered_failure_card"), QMargins(24, 24, 24, 24));
    column->setSpacing(12);
    column->addWidget(new DocumentMark(palette::error), 0, Qt::AlignHCenter);
    QLabel* title = styledLabel(QStringLiteral("This file could not be prepared"), TextStyle::title,
                                QStringLiteral("layered_failure_title"));
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    QLabel* text = plainLabel(state_.loadError.value_or(QString()), QStringLiteral("layered_failure_text"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* scroll = new QScrollArea;
    scroll->setWidget(text);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(240);
    column->addWidget(scroll);
    auto addButton = [&](const QString& label, const QString& key, ButtonKind kindOf, std::function<void()> act) {
        auto* button = new QPushButton(label);
        button->setObjectName(key);
        setButtonKind(button, kindOf);
        connect(button, &QPushButton::clicked, this, std::move(act));
        column->addWidget(button);
    };
    addButton(QStringLiteral("Try again"), QStringLiteral("layered_try_again"), ButtonKind::primary,
              [this] { _loadFileFields(); });
    addButton(QStringLiteral("Choose another file"), QStringLiteral("layered_choose_another"), ButtonKind::secondary,
              [this] { closeEditor(); });
    addButton(QStringLiteral("Back to Duzi setup"), QStringLiteral("layered_back_to_setup"), ButtonKind::text,
              [this] { closeEditor(); });
    center->addWidget(card, 0, Qt::AlignHCenter);
    center->addStretch(1);
    return holder;
}

QWidget* LayeredDuziView::buildPageWorkspace() {
    auto* workspace = new QWidget;
    workspace->setObjectName(QStringLiteral("layered_workspace"));
    auto* box = new QBoxLayout(narrow() ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, workspace);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(16);
    box->addWidget(buildItemsPanel(), 3);
    box->addWidget(buildLayersPanel(), 2);
    return workspace;
}

QWidget* LayeredDuziView::buildItemsPanel() {
    auto* panel = new QWidget;
    QVBoxLayout* column = cardColumn(panel, QStringLiteral("layered_items_panel"), QMargins(0, 12, 0, 0));
    itemsHeader_ = new QWidget;
    auto* row = new QHBoxLayout(itemsHeader_);
    row->setContentsMargins(12, 0, 12, 0);
    row->addWidget(styledLabel(state_.pageMode() ? QStringLiteral("Pages") : QStringLiteral("Fields"),
                               TextStyle::labelLarge, QStringLiteral("layered_items_title")));
    row->addStretch(1);
    auto addButton = [&](const QString& label, const QString& key, bool select) {
        auto* button = new QPushButton(label);
        button->setObjectName(key);
        setButtonKind(button, ButtonKind::link);
        button->setVisible(!state_.basicAccessActive());
        connect(button, &QPushButton::clicked, this, [this, select] { _setAllItemsForActiveLayer(select); });
        row->addWidget(button);
    };
    addButton(QStringLiteral("Select all"), QStringLiteral("layered_select_all"), true);
    addButton(QStringLiteral("Clear"), QStringLiteral("layered_clear"), false);
    column->addWidget(itemsHeader_);
    helpLabel_ = plainLabel(helpText(), QStringLiteral("layered_help_line"));
    helpLabel_->setWordWrap(true);
    helpLabel_->setContentsMargins(12, 4, 12, 4);
    setTextStyle(helpLabel_, TextStyle::bodySmall);
    column->addWidget(helpLabel_);
    LayeredItemInputs in{state_.items,
                         state_.activeLayerId,
                         state_.basicAccessActive(),
                         state_.memberships,
                         state_.layerColors(),
                         [this](LayerMemberships m) { _handleLayerMembershipsChanged(std::move(m)); }};
    if (state_.pageMode()) {
        pageView_ = new LayeredPageView(in, currentThumbnailSource(), services_.thumbnails);
        listView_ = nullptr;
        column->addWidget(pageView_, 1);
    } else {
        listView_ = new LayeredListView(in, state_.fieldDisplays);
        pageView_ = nullptr;
        column->addWidget(listView_, 1);
    }
    return panel;
}

QWidget* LayeredDuziView::buildLayersPanel() {
    auto* panel = new QWidget;
    QVBoxLayout* column = cardColumn(panel, QStringLiteral("layered_layers_panel"), QMargins(12, 12, 12, 12));
    column->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(styledLabel(QStringLiteral("Layers"), TextStyle::labelLarge, QStringLiteral("layers_title")));
    titleRow->addStretch(1);
    auto* add = new QPushButton(viewIcon(ViewIcon::add, palette::ink), QStringLiteral("Add layer"));
    add->setObjectName(QStringLiteral("add_layer_button"));
    setButtonKind(add, ButtonKind::secondary);
    connect(add, &QPushButton::clicked, this, [this] { _addLayer(); });
    titleRow->addWidget(add);
    column->addLayout(titleRow);

    layersList_ = new QWidget;
    auto* list = new QVBoxLayout(layersList_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(8);
    for (const DuziLayer& layer : state_.layers) {
        list->addWidget(buildLayerCard(layer));
    }
    auto* holder = new QWidget;
    auto* holderColumn = new QVBoxLayout(holder);
    holderColumn->setContentsMargins(0, 0, 0, 0);
    holderColumn->addWidget(layersList_);
    holderColumn->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("layers_scroll"));
    scroll->setWidget(holder);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    column->addWidget(scroll, 1);
    QLabel* footer = plainLabel(QStringLiteral("An opener sees the pages or fields from every layer they can open."),
                                QStringLiteral("layers_footer"));
    footer->setWordWrap(true);
    setTextStyle(footer, TextStyle::bodySmall);
    column->addWidget(footer);
    return panel;
}

QWidget* LayeredDuziView::buildLayerCard(const DuziLayer& layer) {
    const bool active = layer.id == state_.activeLayerId;
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("layer-card-") + layer.id);
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#%1 { border: %2px solid %3; border-radius: 8px; background: %4; }")
                            .arg(card->objectName(), active ? QStringLiteral("1.5") : QStringLiteral("1"),
                                 cssColor(active ? palette::accent : palette::line),
                                 cssColor(active ? palette::sand : palette::paper)));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(12, 8, 12, 8);
    column->setSpacing(8);

    auto* header = new TapRow([this, id = layer.id] { _selectLayer(id); });
    header->setObjectName(QStringLiteral("layer-header-") + layer.id);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto* dot = new LayerDot(layer.color);
    dot->setObjectName(QStringLiteral("layer-card-dot-") + layer.id);
    dot->setToolTip(layer.name + QStringLiteral(" color"));
    row->addWidget(dot);
    if (active && !layer.fixed) {
        auto* name = new QLineEdit(layer.name);
        name->setObjectName(QStringLiteral("layer-title-") + layer.id);
        name->setPlaceholderText(QStringLiteral("Untitled layer"));
        connect(name, &QLineEdit::textEdited, this, [this](const QString& text) { _renameActiveLayer(text); });
        row->addWidget(name, 1);
        auto* editMark = new QLabel;
        editMark->setPixmap(viewIcon(ViewIcon::edit, palette::muted, 14).pixmap(14, 14));
        row->addWidget(editMark);
    } else {
        QLabel* name = styledLabel(layer.name.isEmpty() ? QStringLiteral("Untitled layer") : layer.name,
                                   TextStyle::labelLarge, QStringLiteral("layer-title-") + layer.id);
        row->addWidget(name, 1);
    }
    const int count = state_.pageCountForLayer(layer);
    const QString unit = state_.pageMode() ? QStringLiteral("PAGE") : QStringLiteral("FIELD");
    row->addWidget(styledLabel(QStringLiteral("%1 %2%3").arg(count).arg(unit, count == 1 ? QString() : QStringLiteral("S")),
                               TextStyle::labelSmall, QStringLiteral("layer-count-") + layer.id));
    column->addWidget(header);
    if (!active) {
        return card;
    }
    column->addWidget(dividerLine());
    if (layer.fixed) {
        column->addWidget(buildBasePermissionEditor());
        return card;
    }
    auto* inputRow = new QHBoxLayout;
    openerInput_ = new QLineEdit(state_.openerText);
    openerInput_->setObjectName(QStringLiteral("layer_opener_input_control"));
    openerInput_->setPlaceholderText(QStringLiteral("Person or domain"));
    openerInput_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    openerInput_->setStyleSheet(
        QStringLiteral("QLineEdit:focus { border: 1.5px solid %1; }").arg(cssColor(palette::focus)));
    QLineEdit* input = openerInput_;
    connect(input, &QLineEdit::textEdited, this, [this, input](const QString& text) {
        const bool hadError = state_.openerError.has_value();
        state_.setOpenerText(text);
        if (hadError) {
            if (auto* error = input->parentWidget()->findChild<QLabel*>(QStringLiteral("layer_opener_error"))) {
                error->hide();
            }
        }
    });
    connect(input, &QLineEdit::returnPressed, this, [this] { _addOpenerToActiveLayer(); });
    inputRow->addWidget(input, 1);
    auto* addOpener = new QToolButton;
    addOpener->setObjectName(QStringLiteral("layer_opener_add_button"));
    addOpener->setIcon(viewIcon(ViewIcon::add, palette::ink));
    addOpener->setToolTip(QStringLiteral("Add allowed opener"));
    connect(addOpener, &QToolButton::clicked, this, [this] { _addOpenerToActiveLayer(); });
    inputRow->addWidget(addOpener);
    column->addLayout(inputRow);
    if (state_.openerError) {
        QLabel* error = plainLabel(*state_.openerError, QStringLiteral("layer_opener_error"));
        error->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(palette::error)));
        column->addWidget(error);
    }
    column->addWidget(styledLabel(QStringLiteral("Can open this layer"), TextStyle::labelSmall));

    auto* access = new QWidget;
    access->setObjectName(QStringLiteral("layer_permission_list"));
    auto* rows = new QVBoxLayout(access);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    auto* owner = new QHBoxLayout;
    auto* ownerMark = new QLabel;
    ownerMark->setObjectName(QStringLiteral("layer-current-user-avatar-") + layer.id);
    ownerMark->setPixmap(viewIcon(ViewIcon::people, palette::muted, 14).pixmap(14, 14));
    owner->addWidget(ownerMark);
    owner->addWidget(plainLabel(inputs_.userEmail + QStringLiteral(" (you)"),
                                QStringLiteral("layer-current-user-label-") + layer.id),
                     1);
    owner->addWidget(styledLabel(QStringLiteral("Owner"), TextStyle::labelSmall));
    auto* ownerRow = new QWidget;
    ownerRow->setObjectName(QStringLiteral("layer-current-user-") + layer.id);
    ownerRow->setLayout(owner);
    rows->addWidget(ownerRow);
    for (const PermissionEntry& entry : layer.permissions) {
        if (isCurrentUserOpener(entry, inputs_.userEmail)) {
            continue;
        }
        rows->addWidget(dividerLine());
        auto* entryRow = new QWidget;
        entryRow->setObjectName(QStringLiteral("layer-permission-row-") + entry.displayName());
        auto* line = new QHBoxLayout(entryRow);
        line->setContentsMargins(0, 0, 0, 0);
        auto* avatar = new QLabel;
        avatar->setObjectName(QStringLiteral("layer-permission-avatar-") + entry.displayName());
        avatar->setPixmap(viewIcon(ViewIcon::people, palette::muted, 14).pixmap(14, 14));
        line->addWidget(avatar);
        line->addWidget(plainLabel(entry.displayName(), QStringLiteral("layer-permission-") + entry.displayName()), 1);
        auto* remove = new QToolButton;
        remove->setObjectName(QStringLiteral("remove-layer-permission-") + entry.displayName());
        remove->setIcon(viewIcon(ViewIcon::remove, palette::error));
        remove->setToolTip(QStringLiteral("Remove ") + entry.displayName());
        connect(remove, &QToolButton::clicked, this,
                [this, id = layer.id, entry] { _removeOpenerFromLayer(id, entry); });
        line->addWidget(remove);
        rows->addWidget(entryRow);
    }
    column->addWidget(access);
    return card;
}

PermissionEditorInputs LayeredDuziView::baseEditorInputs() {
    PermissionEditorInputs in;
    in.entries = state_.basePermissions;
    in.currentUserEmail = inputs_.userEmail;
    in.groups = inputs_.groups;
    in.shortcuts = inputs_.shortcuts;
    in.groupsEnabled = inputs_.groupsEnabled;
    in.shortcutsEnabled = inputs_.shortcutsEnabled;
    in.onChanged = [this](QList<PermissionEntry> entries) { _handleBasePermissionsChanged(std::move(entries)); };
    return in;
}

QWidget* LayeredDuziView::buildBasePermissionEditor() {
    if (services_.basePermissionEditor) {
        if (QWidget* editor = services_.basePermissionEditor(*this)) {
            return editor;
        }
    }
    // One editor for the life of the page: rebuilt panels take it over, so
    // its typed texts and open panels stay.
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("base_permission_holder"));
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setAlignment(Qt::AlignTop);
    if (baseEditor_) {
        baseEditor_->setInputs(baseEditorInputs());
    } else {
        baseEditor_ = new PermissionEditor(baseEditorInputs());
        baseEditor_->setObjectName(QStringLiteral("base_permission_editor"));
    }
    column->addWidget(baseEditor_);
    baseEditor_->show();
    return holder;
}

void LayeredDuziView::keepBaseEditor() {
    if (!baseEditor_) {
        return;
    }
    QWidget* focused = QApplication::focusWidget();
    baseEditorFocus_ = focused && baseEditor_->isAncestorOf(focused) ? focused : nullptr;
    baseEditor_->hide();
    baseEditor_->setParent(this);
}

void LayeredDuziView::settleBaseEditor() {
    if (!baseEditor_) {
        return;
    }
    if (baseEditor_->parentWidget() == this) {
        // No panel shows the base openers now.
        baseEditor_->deleteLater();
        baseEditor_ = nullptr;
    } else if (baseEditorFocus_) {
        baseEditorFocus_->setFocus();
    }
    baseEditorFocus_ = nullptr;
}

QWidget* LayeredDuziView::buildTextWorkspace() {
    auto* workspace = new QWidget;
    workspace->setObjectName(QStringLiteral("layered_workspace"));
    QWidget* marking = nullptr;
    if (services_.markingView) {
        marking = services_.markingView(*this);
    }
    if (!marking) {
        marking = new TextRedactionViewer(
            controller_, [this](const TextRedaction&) { rebuild(); },
            state_.fileType == QLatin1String("docx") ? services_.selectionAdjuster
                                                     : TextRedactionViewer::SelectionAdjuster{});
    }
    auto* basePanel = new QWidget;
    QVBoxLayout* baseColumn =
        cardColumn(basePanel, QStringLiteral("text_whole_document_permissions"), QMargins(12, 12, 12, 12));
    baseColumn->setSpacing(8);
    baseColumn->addWidget(styledLabel(QStringLiteral("Basic Access"), TextStyle::labelLarge));
    auto* scroll = new QScrollArea;
    scroll->setWidget(buildBasePermissionEditor());
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    baseColumn->addWidget(scroll, 1);
    auto* sections = new RedactionListPanel(
        controller_,
        [this](int section, const QString& text) { _handleTextRedactionPermissionsChanged(section, text); },
        [this](int section, const QString& name) { _handleTextRedactionFieldNameChanged(section, name); });

    if (narrow()) {
        auto* column = new QVBoxLayout(workspace);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(marking, 3);
        // The base openers need room for the input and a few rows.
        basePanel->setMinimumHeight(210);
        column->addWidget(basePanel, 2);
        column->addWidget(sections, 2);
    } else {
        auto* row = new QHBoxLayout(workspace);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(16);
        row->addWidget(marking, 3);
        auto* side = new QVBoxLayout;
        side->addWidget(basePanel, 3);
        side->addWidget(sections, 4);
        row->addLayout(side, 2);
    }
    return workspace;
}

}  // namespace tressel
