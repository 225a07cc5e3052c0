/*
 * Tells the user, before a Word document is baked, what will be removed, kept or lost, and words
 * the error when baking is blocked. The facts become a flat list of headings, bullets and gaps,
 * each of which becomes one widget in a scrolling column inside a barrier dialog. Keeping the
 * wording apart from the widgets lets the list be examined without opening a window. The blocker
 * text is separate: it groups similar offenders into one bulleted message.
 */
#include "viewers/docx_strip_disclosure_dialog.h"

#include "shell/barrier_dialog.h"
#include "shell/theme.h"
#include "viewers/view_parts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <vector>

namespace tressel {

namespace {

using Kind = DisclosureLine::Kind;

DisclosureLine gap(int pixels) { return {Kind::gap, QString(), pixels}; }
DisclosureLine heading(const QString& text) { return {Kind::heading, text, 0}; }
DisclosureLine bullet(const QString& text) { return {Kind::bullet, text, 0}; }

QLabel* wrappedLabel(const QString& text, const QString& key, QRgb colour) {
    QLabel* label = plainLabel(text, key);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 14px; }").arg(cssColor(colour)));
    return label;
}

}  // namespace

// Makes a new widget without a parent on each call; the layout it is added to passes it to the
// column.
QWidget* disclosureLineWidget(const DisclosureLine& line) {
    switch (line.kind) {
    case Kind::gap:
        return fixedGap(line.gap, QStringLiteral("disclosure_gap"));
    case Kind::heading:
        return wrappedLabel(line.text, QStringLiteral("disclosure_heading"), palette::body);
    case Kind::bullet: {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("disclosure_bullet_row"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 3);
        layout->setSpacing(0);
        // The mark has a label of its own so that wrapped bullet text lines up under its first
        // word, not under the mark. Wrapping is turned off for the mark, and the text label takes
        // all the stretch.
        auto* mark = wrappedLabel(QStringLiteral("\u2022  "), QStringLiteral("disclosure_bullet_mark"), palette::ink);
        mark->setWordWrap(false);
        layout->addWidget(mark, 0, Qt::AlignTop);
        layout->addWidget(wrappedLabel(line.text, QStringLiteral("disclosure_bullet"), palette::ink), 1);
        return row;
    }
    }
    // Reached only by a kind outside the enumeration; the caller adds the result to a layout
    // without testing it, so it must not be null.
    return new QWidget;
}

// True exactly when lines() would yield something, so a new fact has to be added in both places.
// show() does not ask this itself; it opens the dialog even for empty facts.
bool DocxStripDisclosureDialog::isWarranted(int labelsLost, const QStringList& passThroughParts, int shapes,
                                            const QStringList& strippedCarriers, const QStringList& insideSelections) {
    return !strippedCarriers.isEmpty() || !passThroughParts.isEmpty() || shapes >= 1 || labelsLost >= 1 ||
           !insideSelections.isEmpty();
}

// One line per part in the given order, then at most one for the shapes. A count of zero or less
// adds nothing.
QStringList DocxStripDisclosureDialog::passThroughLines(const QStringList& passThroughParts, int shapes) {
    QStringList lines;
    for (const QString& part : passThroughParts) {
        lines.append(part + QStringLiteral(" is not redactable in this version and passes through unchanged"));
    }
    if (shapes == 1) {
        lines.append(QStringLiteral("1 shape, text box or diagram is not redactable and passes through unchanged"));
    } else if (shapes > 1) {
        lines.append(QString::number(shapes) +
                     QStringLiteral(" shapes, text boxes or diagrams are not redactable and pass through unchanged"));
    }
    return lines;
}

// The order is fixed: removed, kept, lost. One stripped carrier and two lost labels, with nothing
// kept, give seven lines: heading, gap 6, bullet, gap 12, heading, gap 6, bullet.
QList<DisclosureLine> DocxStripDisclosureDialog::lines(const DocxDisclosure& facts) {
    QList<DisclosureLine> out;
    const bool stripped = !facts.strippedCarriers.isEmpty();
    if (stripped) {
        out.append(heading(QStringLiteral("These are removed from the baked copy first, and are not recoverable "
                                          "from it:")));
        out.append(gap(6));
        for (const QString& line : facts.strippedCarriers) {
            out.append(bullet(line));
        }
    }
    // The entries of insideSelections are shown as given and come first; only the parts and the
    // shape count are worded by passThroughLines.
    const QStringList passing = facts.insideSelections + passThroughLines(facts.passThroughParts, facts.shapes);
    if (!passing.isEmpty()) {
        if (stripped) {
            out.append(gap(12));
        }
        out.append(heading(QStringLiteral("These are kept exactly as they are \u2014 your selections do not cover "
                                          "them:")));
        out.append(gap(6));
        for (const QString& line : passing) {
            out.append(bullet(line));
        }
    }
    if (facts.labelsLost > 0) {
        out.append(gap(12));
        out.append(heading(QStringLiteral("One thing is lost for good:")));
        out.append(gap(6));
        out.append(bullet(facts.labelsLost == 1
                              ? QStringLiteral("labels removed from 1 content control that spans more than one "
                                               "section")
                              : QStringLiteral("labels removed from ") + QString::number(facts.labelsLost) +
                                    QStringLiteral(" content controls that span more than one section")));
    }
    return out;
}

BarrierDialog* DocxStripDisclosureDialog::build(QWidget* context, const DocxDisclosure& facts) {
    auto* dialog = new BarrierDialog(context, QStringLiteral("docx_strip_disclosure_dialog"),
                                     QStringLiteral("Before baking this document"));
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("disclosure_column"));
    // The width is fixed before the height is asked for, because the wrapped labels need a known
    // width to tell how tall they are.
    column->setFixedWidth(contentWidth);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (const DisclosureLine& line : lines(facts)) {
        layout->addWidget(disclosureLineWidget(line));
    }
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("disclosure_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->setWidget(column);
    // The scroll area must not resize the column, or the size computed below would be overridden.
    scroll->setWidgetResizable(false);
    // The wrapped lines decide the column's height at its fixed width; the
    // scroll area is as tall as that unless the window leaves less room.
    const int forWidth = column->heightForWidth(contentWidth);
    // heightForWidth gives -1 when nothing in the layout depends on width, as with no lines at
    // all; the size hint serves then.
    const int height = forWidth > 0 ? forWidth : column->sizeHint().height();
    column->resize(contentWidth, height);
    // Short content is never squeezed, and long content may shrink to 120 pixels before the rest
    // scrolls. A column of 80 gets the range 80 to 82, one of 500 the range 120 to 502.
    scroll->setMinimumHeight(std::min(height, 120));
    scroll->setMaximumHeight(height + 2);
    scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    dialog->content()->addWidget(scroll);
    // Room for the scroll bar beside the column.
    dialog->setContentWidth(contentWidth + 14);
    dialog->addAction(QStringLiteral("Cancel"), QStringLiteral("disclosure_cancel"), DialogAction::text, 0);
    dialog->addAction(QStringLiteral("Continue"), QStringLiteral("disclosure_continue"), DialogAction::confirm, 1);
    return dialog;
}

// A null or hidden context gives false without a dialog, the same answer as a cancel, so the
// caller cannot tell the two apart. The context is not used after the wait begins, and the lists
// are taken by value so that the coroutine owns them.
QCoro::Task<bool> DocxStripDisclosureDialog::show(QWidget* context, int labelsLost, QStringList passThroughParts,
                                                  int shapes, QStringList strippedCarriers,
                                                  QStringList insideSelections) {
    if (!context || !context->isVisible()) {
        co_return false;
    }
    const DocxDisclosure facts{labelsLost, std::move(passThroughParts), shapes, std::move(strippedCarriers),
                               std::move(insideSelections)};
    BarrierDialog* dialog = build(context, facts);
    const int answer = co_await dialog->exec();
    // Only 1, the value given with Continue in build(), counts as consent; any other answer gives
    // false.
    co_return answer == 1;
}

// Without details the message stands alone, with no colon or bullets. Otherwise a first pass
// collects the entries of each group and a second writes their text. Lines matching neither prefix
// are kept word for word.
QString describeDocxBlockerGrouped(const DocxDuziException& error) {
    if (error.details().isEmpty()) {
        return error.message();
    }
    struct OffenderKind {
        QString prefix;
        QString label;
        QStringList entries;
        // Index in the output where the group's text will go, or -1 before one is reserved. An
        // index stays right while the output list grows, which a pointer into it might not.
        qsizetype slot = -1;
    };
    static const QString kElement = QStringLiteral("unsupported element ");
    static const QString kAttribute = QStringLiteral("unsupported attribute ");
    std::vector<OffenderKind> kinds;  // in the order they were made
    QStringList output;
    for (const QString& line : summarizeDocxOffenders(error.details())) {
        QString prefix;
        QString label;
        if (line.startsWith(kElement)) {
            prefix = kElement;
            label = QStringLiteral("unsupported elements");
        } else if (line.startsWith(kAttribute)) {
            prefix = kAttribute;
            label = QStringLiteral("unsupported attributes");
        } else {
            output.append(line);
            continue;
        }
        // Looked up afresh for each line, since adding a group can move the others in memory.
        OffenderKind* kind = nullptr;
        for (OffenderKind& existing : kinds) {
            if (existing.prefix == prefix) {
                kind = &existing;
            }
        }
        if (!kind) {
            kinds.push_back({prefix, label, {}, -1});
            kind = &kinds.back();
        }
        if (kind->slot < 0) {
            kind->slot = output.size();
            // An empty placeholder keeps the group where its first member appeared. Element A,
            // another line, then element B give two outputs: the elements group, then the other
            // line.
            output.append(QString());
        }
        kind->entries.append(line.mid(prefix.size()));
    }
    for (const OffenderKind& kind : kinds) {
        QString text;
        if (kind.entries.size() == 1) {
            // Dropping the plural "s" turns "unsupported elements" back into the singular for a
            // lone entry.
            text = kind.label.chopped(1) + QLatin1Char(' ') + kind.entries.first();
        } else {
            QStringList listed;
            // At most three entries are named: five give three names and "and 2 more", while
            // exactly three give no such tail.
            for (qsizetype i = 0; i < std::min<qsizetype>(3, kind.entries.size()); ++i) {
                listed.append(QStringLiteral("    \u2013 ") + kind.entries[i]);
            }
            text = QString::number(kind.entries.size()) + QLatin1Char(' ') + kind.label +
                   QStringLiteral(", including:\n") + listed.join(QLatin1Char('\n'));
            if (kind.entries.size() > 3) {
                text += QStringLiteral("\n    \u2013 and ") + QString::number(kind.entries.size() - 3) +
                        QStringLiteral(" more");
            }
        }
        output[kind.slot] = text;
    }
    QStringList bullets;
    for (const QString& line : output) {
        // A group's text may span several lines; only its first gets this bullet, and the indented
        // dashes mark the rest.
        bullets.append(QStringLiteral("\u2022 ") + line);
    }
    return error.message() + QStringLiteral(":\n") + bullets.join(QLatin1Char('\n'));
}

}  // namespace tressel
