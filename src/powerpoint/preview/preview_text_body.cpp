#include "powerpoint/preview/preview_drawing.h"

#include "powerpoint/preview/preview_budget.h"
#include "powerpoint/preview/preview_xml.h"

#include <QFont>
#include <QTextCharFormat>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

namespace tressel::preview {

namespace {

// A paragraph's first 20,000 characters are laid out (a full 960-pixel
// preview holds about 2,000 at 18 points); the rest cannot show and would
// cost more per character the longer the paragraph runs.
constexpr qsizetype kMaxParagraphCharacters = 20000;

// The pieces Qt lays a paragraph out in (an upper estimate): a piece holds
// one format, one script and one direction, and ends at a tab, a line
// separator, an embedded object and a bidirectional control. Each line the
// layout breaks walks the paragraph's pieces again, so a paragraph of many
// pieces broken into many lines (one glyph of each script in turn, at a size
// where a line holds one glyph) costs their product. One pass; characters of
// no script of their own (spaces, punctuation) join their neighbours.
qint64 layoutPieces(QStringView text, const QList<QTextLayout::FormatRange>& formats) {
    qint64 pieces = 1 + text.size() / 4096;
    QChar::Script script = QChar::Script_Common;
    int direction = -1;
    qsizetype nextFormat = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        bool starts = false;
        // Formats are given in the text's order, one after another.
        while (nextFormat < formats.size() && formats[nextFormat].start <= i) {
            starts = starts || (formats[nextFormat].start == i && i > 0);
            ++nextFormat;
        }
        char32_t c = text[i].unicode();
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        const QChar::Script own = QChar::script(c);
        if (own != QChar::Script_Common && own != QChar::Script_Inherited && own != script) {
            starts = starts || script != QChar::Script_Common;
            script = own;
        }
        int side = -1;
        switch (QChar::direction(c)) {
        case QChar::DirL:
            side = 0;
            break;
        case QChar::DirR:
        case QChar::DirAL:
            side = 1;
            break;
        case QChar::DirEN:
        case QChar::DirAN:
            side = 2;
            break;
        case QChar::DirLRE:
        case QChar::DirLRO:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirPDF:
        case QChar::DirLRI:
        case QChar::DirRLI:
        case QChar::DirFSI:
        case QChar::DirPDI:
        case QChar::DirS:
        case QChar::DirB:
            starts = true;
            break;
        default:
            break;
        }
        if (c == QChar::ObjectReplacementCharacter || c == QChar::LineSeparator) {
            starts = true;
        }
        if (side >= 0 && side != direction) {
            starts = starts || direction >= 0;
            direction = side;
        }
        if (starts) {
            ++pieces;
        }
    }
    return pieces;
}

}  // namespace

void drawTextBody(SlideDrawing& slide, QPainter& painter, pugi::xml_node body, const QRectF& frame) {
    Budget& budget = slide.budget;
    const double sx = slide.page.sx;
    const double sy = slide.page.sy;
    const pugi::xml_node properties = firstChild(body, "bodyPr");
    const double left = doubleAttribute(properties, "lIns").value_or(91440) * sx;
    const double right = doubleAttribute(properties, "rIns").value_or(91440) * sx;
    const double top = doubleAttribute(properties, "tIns").value_or(45720) * sy;
    const double bottom = doubleAttribute(properties, "bIns").value_or(45720) * sy;
    const double width = std::max(0.0, frame.width() - left - right);
    if (width <= 0) {
        return;
    }
    struct Paragraph {
        std::unique_ptr<QTextLayout> layout;
        double height = 0;
        double spaceAfter = 0;
    };
    std::vector<Paragraph> paragraphs;
    for (pugi::xml_node p : body.children()) {
        if (!isNamed(p, "p")) {
            continue;
        }
        budget.items();
        const pugi::xml_node pPr = firstChild(p, "pPr");
        QString text;
        QList<QTextLayout::FormatRange> formats;
        double largest = 0;
        bool hasRuns = false;
        for (pugi::xml_node run : p.children()) {
            if (isNamed(run, "br")) {
                budget.items();
                if (text.size() < kMaxParagraphCharacters) {
                    budget.characters(1);
                    text += QChar::LineSeparator;
                }
                hasRuns = true;
                continue;
            }
            if (!isNamed(run, "r") && !isNamed(run, "fld")) {
                continue;
            }
            budget.items();
            const pugi::xml_node t = firstChild(run, "t");
            // Only what is left of the paragraph's characters is read.
            const std::string_view all(t.text().get());
            const qsizetype room = kMaxParagraphCharacters - text.size();
            const std::string_view kept = all.substr(0, std::min<size_t>(all.size(), size_t(std::max<qsizetype>(room, 0)) * 4));
            QString runText = QString::fromUtf8(kept.data(), qsizetype(kept.size())).left(std::max<qsizetype>(room, 0));
            budget.characters(runText.size());
            if (!t || runText.isEmpty()) {
                continue;
            }
            const pugi::xml_node rPr = firstChild(run, "rPr");
            const double size = doubleAttribute(rPr, "sz").value_or(1800) / 100.0;
            QTextCharFormat format;
            QFont font(QStringLiteral("Geist"));
            font.setPointSizeF(std::max(size, 0.5));
            font.setWeight(std::string_view(rPr.attribute("b").value()) == "1" ? QFont::Bold : QFont::Normal);
            font.setItalic(std::string_view(rPr.attribute("i").value()) == "1");
            format.setFont(font);
            format.setForeground(fillColor(rPr, slide.theme).value_or(QColor(Qt::black)));
            formats.append({int(text.size()), int(runText.size()), format});
            text += runText;
            largest = std::max(largest, size);
            hasRuns = true;
        }
        if (!hasRuns) {
            continue;
        }
        if (largest == 0) {
            largest = 18;
        }
        QTextOption option;
        const QString align = fromXml(pPr.attribute("algn").value());
        option.setAlignment(align == QLatin1String("ctr")    ? Qt::AlignHCenter
                            : align == QLatin1String("r")    ? Qt::AlignRight
                            : align == QLatin1String("just") ? Qt::AlignJustify
                                                             : Qt::AlignLeft);
        option.setTextDirection(Qt::LeftToRight);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        QFont base(QStringLiteral("Geist"));
        base.setPointSizeF(largest);
        auto layout = std::make_unique<QTextLayout>(text, base, painter.device());
        layout->setTextOption(option);
        layout->setFormats(formats);
        // Each line is charged before it is broken, for the pieces its
        // layout walks: a paragraph's layout is paid for, and the run's
        // processor time looked at, line by line, not once for the whole.
        const double lineSteps = double(layoutPieces(text, formats)) * weight::layoutPiece;
        layout->beginLayout();
        const double lineHeight = 1.08 * largest;
        double y = 0;
        for (;;) {
            budget.charge(lineSteps);
            QTextLine line = layout->createLine();
            if (!line.isValid()) {
                break;
            }
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y + (lineHeight - line.height()) / 2));
            y += std::max(lineHeight, 0.0);
        }
        layout->endLayout();
        const pugi::xml_node spacing = firstDescendant(pPr, "spcPts");
        const double gap = spacing ? doubleAttribute(spacing, "val").value_or(0) / 100.0 : 0;
        paragraphs.push_back({std::move(layout), y, gap});
    }
    if (paragraphs.empty()) {
        return;
    }
    double block = 0;
    for (const Paragraph& paragraph : paragraphs) {
        block += paragraph.height + paragraph.spaceAfter;
    }
    const double inner = std::max(0.0, frame.height() - top - bottom);
    const QString anchor = fromXml(properties.attribute("anchor").value());
    double y = frame.top() + top;
    if (anchor == QLatin1String("ctr")) {
        y = frame.top() + top + (inner - block) / 2;
    } else if (anchor == QLatin1String("b")) {
        y = frame.bottom() - bottom - block;
    }
    // Lines off the picture are laid out but not drawn; those on it are
    // paid for by the area they cover.
    bool invertible = false;
    const QTransform toPainter = painter.transform().inverted(&invertible);
    if (!invertible) {
        return;
    }
    const QRectF clip = toPainter.mapRect(QRectF(0, 0, painter.device()->width(), painter.device()->height()));
    for (const Paragraph& paragraph : paragraphs) {
        const QPointF origin(frame.left() + left, y);
        for (int i = 0; i < paragraph.layout->lineCount(); ++i) {
            const QTextLine line = paragraph.layout->lineAt(i);
            budget.painted(visibleArea(painter, QRectF(origin + line.position(),
                                                       QSizeF(std::max(line.naturalTextWidth(), line.width()),
                                                              line.height()))));
        }
        paragraph.layout->draw(&painter, origin, {}, clip);
        y += paragraph.height + paragraph.spaceAfter;
    }
}

}  // namespace tressel::preview
