/*
 * Runs one layered bake from the button press to the closing of the page. _startLayeredBaking
 * marks the state busy, validates, gathers the permissions, asks for a confirmation that depends
 * on the file type, then hands a LayeredDuziRequest to the onDuzi input. The view can be destroyed
 * during a wait, so a QPointer is tested before members are touched again. goesOnAfterConfirmation
 * ends the busy state on a refusal, and reportDuziFailure turns an exception into a message.
 */
#include "workbench/layered_duzi_view.h"

#include "excel/xlsx_duzi_exception.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "shell/snack_bar.h"
#include "shell/theme.h"

#include <QPointer>

#include <algorithm>
#include <stdexcept>

namespace tressel {

QCoro::Task<void> LayeredDuziView::_startLayeredBaking() {
    if (state_.isBaking) {
        co_return;
    }
    // Set before validation and the first wait, so a second press returns at the check above while
    // this run is under way.
    state_.isBaking = true;
    rebuild();
    QPointer<LayeredDuziView> self(this);
    // True means that something is wrong: the run stops and the button comes back.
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
            // One entry per field name, in order of first appearance. A later section of the same
            // name replaces the earlier entries: sections A(x), B(y), A(z) give A with z, then B
            // with y.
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
    std::shared_ptr<PreparedDocumentSlot> prepared;

    if (state_.fileType == QLatin1String("docx")) {
        // Called from a local copy, which lives in the coroutine frame and so outlasts the view if
        // that is destroyed during the wait.
        auto confirm = services_.confirmDocx;
        auto confirming = confirm(*this, state_.docxBytes, sections);
        std::optional<std::shared_ptr<PreparedDocumentSlot>> goOn = co_await std::move(confirming);
        // The pointer is tested first, because goesOnAfterConfirmation reads members.
        if (!self || !self->goesOnAfterConfirmation(goOn.has_value())) {
            co_return;
        }
        prepared = std::move(*goOn);
    } else if (state_.fileType == QLatin1String("xlsx")) {
        QStringList fields;
        for (const auto& [field, entries] : content) {
            fields << field;
        }
        auto confirm = services_.confirmXlsx;
        std::optional<QByteArray> bytes = co_await confirm(*this, fields);
        if (!self || !self->goesOnAfterConfirmation(bytes.has_value())) {
            co_return;
        }
        // The request carries the bytes the confirmation returned, so preRead is filled only here
        // for a workbook.
        preRead = std::move(bytes);
    } else {
        QStringList fields;
        for (const auto& [field, entries] : content) {
            fields << field;
        }
        auto confirm = services_.confirmSelection;
        auto confirming = confirm(*this, fields);
        const bool goOn = co_await std::move(confirming);
        if (!self || !self->goesOnAfterConfirmation(goOn)) {
            co_return;
        }
    }

    bool succeeded = false;
    std::exception_ptr failure;
    try {
        LayeredDuziRequest request(LayeredDuziRequest::Values{inputs_.file, inputs_.ttl, grantText, base, content,
                                                              sections, std::move(preRead), std::move(prepared)});
        auto onDuzi = inputs_.onDuzi;
        if (!onDuzi) {
            // Thrown inside the try, so a missing handler is reported like a failed bake.
            throw std::logic_error("no duzi is wired to the editor");
        }
        succeeded = co_await onDuzi(std::move(request));
    } catch (...) {
        // Held until the view is known to exist, since reporting needs its members.
        failure = std::current_exception();
    }
    if (!self || self->closed_) {
        co_return;
    }
    // The busy flag falls before rebuild, which reads it to enable the button and the workspace.
    if (failure) {
        self->state_.isBaking = false;
        self->reportDuziFailure(failure);
        self->rebuild();
        co_return;
    }
    if (succeeded) {
        // isBaking stays set on this path, as the page is closing.
        self->closeRemoved();
        self->services_.closePage(*self, true);
        co_return;
    }
    self->state_.isBaking = false;
    self->rebuild();
}

// A closed view is left untouched; a refusal on an open one clears the busy state and redraws.
bool LayeredDuziView::goesOnAfterConfirmation(bool confirmed) {
    if (closed_) {
        return false;
    }
    if (!confirmed) {
        state_.isBaking = false;
        rebuild();
    }
    return confirmed;
}

void LayeredDuziView::reportDuziFailure(std::exception_ptr error) {
    QString text;
    try {
        // Rethrown to sort by type. A workbook refusal gets its own description and does not go to
        // reportFailure; the other two kinds do.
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

}  // namespace tressel
