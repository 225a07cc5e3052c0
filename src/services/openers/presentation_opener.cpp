// The PowerPoint package: a layered deck (its slides sealed each in a bundle
// of its own) restored by the PowerPoint engine, or a deck sealed whole.
#include "services/openers/opener_support.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "powerpoint/powerpoint_decrypter.h"
#include "powerpoint/pptx_duzi_exception.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace tressel::openers {

namespace {

const QString kMalformed = QStringLiteral("pptx_malformed_package");
const QString kCannotOpen = QStringLiteral("This encrypted presentation could not be opened");

// Shared by what() of DeckNotWritten and by the failure describe() returns, so the two texts stay
// the same.
const QString kDeckNotWritten = QStringLiteral("Error repacking PowerPoint: could not write the deck");

// A type of its own lets describe() tell this failure from other runtime errors, for which it
// returns nullopt.
class DeckNotWritten : public std::runtime_error {
public:
    DeckNotWritten() : std::runtime_error(kDeckNotWritten.toStdString()) {}
};

class PresentationOpener final : public FormatOpener {
public:
    QString name() const override { return QStringLiteral("PowerPoint package"); }

    bool recognises(const OpenedContent& content) const override {
        return content.isZip && content.type == QLatin1String("pptx");
    }

    bool takesUnpackedPackage() const override { return true; }

    // Tries the shapes of a package in turn: a mixed one is refused, a layered one is restored, a
    // deck itself is copied from tempOutput, and a folder holding one loose .pptx gives that file.
    // The order counts, since a mixed package with a ppt folder could also pass the third test.
    QCoro::Task<QString> open(const OpenedContent& content, const OpenerReport& report) const override {
        const QDir split(content.split);
        const PackageMarkers markers =
            packageMarkers(content.split, {"original.pptx", "encrypted_slides"}, QStringLiteral("ppt/presentation.xml"));
        // Only two markers are asked for, so mixed means both of them beside ppt/presentation.xml;
        // one alone doesn't stop the package.
        if (markers.mixed()) {
            throw PptxDuziException(kMalformed,
                                    kCannotOpen + QStringLiteral(": ") + markers.mixedDetail(QStringLiteral("presentation")),
                                    markers.present + QStringList{markers.rootPart});
        }
        // Either marker is enough here, as long as the root part is absent.
        if (markers.layered()) {
            QString trimmed = unsealedName(content);
            trimmed.remove(QStringLiteral(".pptx"));
            // Written in content.zip first; a restore that throws ends before a name in opened is
            // even chosen.
            const QString restored = QDir(content.zip).filePath(trimmed + QStringLiteral(".pptx"));
            const PowerPointDecrypter decrypter;
            auto unbaking = decrypter.unbakeLayeredPptx(content.memberKeys, restored, content.split,
                                                        [withheld = report.withheld](QList<int> slides) {
                                                            withheld({QStringLiteral("slide"), QStringLiteral("slides"),
                                                                      std::move(slides), {}, 0});
                                                        });
            const QString written = co_await std::move(unbaking);
            // Uses the path the engine returned, and picks the free name only after the restore,
            // which leaves less time for another file to take it.
            const QString target = openedPathFor(content, QFileInfo(written).fileName());
            if (!placeTemporaryOutput(written, target)) {
                throw std::runtime_error("Error moving file: could not move the restored deck into opened");
            }
            setFileReadOnly(target);
            co_return target;
        }
        if (QFileInfo::exists(split.filePath("[Content_Types].xml")) && QFileInfo(split.filePath("ppt")).isDir()) {
            // The opened package is the deck itself.
            QString target;
            // The await sits inside the try so that worker failures reach the handlers. A full
            // disk or a refused write keeps its own type; the rest become DeckNotWritten, which
            // describe() knows.
            try {
                auto copying = copyIntoOpened(content, content.tempOutput,
                                              withoutFinalExtension(content.stem) + content.suffix + ".pptx",
                                              "could not write the deck");
                target = co_await std::move(copying);
            } catch (const FileWriteFailure&) {
                throw;
            } catch (const std::exception&) {
                throw DeckNotWritten();
            }
            co_return target;
        }
        QStringList decks;
        // Looks at the top level only, without recursion, and matches the ending in upper or lower
        // case, so "Talk.PPTX" counts.
        for (const QString& entry : split.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            if (entry.endsWith(QLatin1String(".pptx"), Qt::CaseInsensitive)) {
                decks << entry;
            }
        }
        if (decks.isEmpty()) {
            throw PptxDuziException(kMalformed, kCannotOpen,
                                    {QStringLiteral("it holds neither a presentation nor a layered Tressel package")});
        }
        if (decks.size() > 1) {
            // With several decks nothing here tells which one was meant, so none is opened. The
            // joined names go through boundedRefusalLine because their number has no limit here.
            throw PptxDuziException(
                kMalformed, kCannotOpen,
                {QStringLiteral("it holds %1 presentations where one belongs: %2").arg(decks.size()).arg(boundedRefusalLine(decks.join(", ")))});
        }
        const QString deck = split.filePath(decks.first());
        // The deck's own name is used, extension case included: "Talk.PPTX" with suffix "-x"
        // becomes "Talk-x.PPTX".
        auto copying = copyIntoOpened(
            content, deck,
            withoutFinalExtension(decks.first()) + content.suffix + QLatin1Char('.') + finalExtension(decks.first()),
            "Could not copy the deck into opened");
        const QString target = co_await std::move(copying);
        // Only after the copy has succeeded; a failed copy throws first and leaves the deck in the
        // unpacked folder.
        QFile::remove(deck);
        co_return target;
    }

    std::optional<OpenFailure> describe(const std::exception& error) const override {
        if (const auto* refusal = dynamic_cast<const PptxDuziException*>(&error)) {
            log().w(QStringLiteral("Layered pptx package rejected (%1): %2").arg(refusal->code(), refusal->message()));
            return OpenFailure{describeRefusal(*refusal), std::nullopt, std::nullopt};
        }
        if (dynamic_cast<const DeckNotWritten*>(&error)) {
            return OpenFailure{kDeckNotWritten, std::nullopt, 200};
        }
        return std::nullopt;
    }
};

}  // namespace

std::unique_ptr<FormatOpener> makePresentationOpener() { return std::make_unique<PresentationOpener>(); }

}  // namespace tressel::openers
