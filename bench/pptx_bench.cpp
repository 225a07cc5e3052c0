// The PowerPoint engine as its callers run it, timed per call.
//
//   tressel_pptx_bench slides DECK
//       The slide list: index, rId, path and title of each slide.
//   tressel_pptx_bench parts DECK [N...]
//       The part graph: the slide parts in presentation order and, for the
//       selected slide numbers, `keep` and each selected slide's `exclusive`.
//   tressel_pptx_bench duzi DECK OUT.vovi KEYSET.json LABEL...
//       The layered duzi (key set in the server's JSON form), in a fresh
//       working folder; the sealed package goes to OUT.vovi. The folder is
//       left in place, named in the line as "workingFolder", so that its
//       removal is not timed.
//   tressel_pptx_bench unbake PACKAGE_DIR OUT.pptx [KEYHEX...]
//       The unbake of an unzipped package.
//   tressel_pptx_bench previews DECK OUTDIR
//       The slide previews, written as OUTDIR/slide-<n>.png ("previews": null
//       when the renderer gives nothing).
//   tressel_pptx_bench previews-process DECK OUTDIR
//       The same, drawn as the application's screens draw them: in the
//       drawing process (bin/tressel_preview/), under its processor limit,
//       the reply read back and checked (its peak memory is not counted).
//   tressel_pptx_bench previews-deck OUT.pptx [SLIDES] [KIND]
//       Writes a previews benchmark deck of SLIDES slides (100), each with
//       three filled shapes and a text box and, by KIND:
//         bench    its own 2000x1500 JPEG of random pixels (the default);
//         plain    no picture (for decks of hundreds of slides);
//         photos   its own 12-megapixel (4000x3000) JPEG that compresses as
//                  a photograph does (smooth tones and grain, about 3 MB);
//         phones   its own phone camera picture (4032x3024, a sensor's
//                  grain, about 5 MB) filling the slide;
//       (bench/pptx_previews_bench.sh adds folder entries for its kind
//       "folders": the engine's zip writer writes none.)
//
// Each prints one JSON line with seconds and peak memory (resident-set
// high-water mark, bytes), or the refusal's code, message and parts and exits
// non-zero; whatever else stops it prints {"error": text} and exits non-zero.
// A duzi that fails leaves no working folder behind.

#include "bench_driver.h"
#include "bench_memory.h"
#include "foundation/file_helpers.h"
#include "office/package_zip.h"
#include "powerpoint/powerpoint_decrypter.h"
#include "powerpoint/powerpoint_layered_baker.h"
#include "powerpoint/powerpoint_preview_process.h"
#include "powerpoint/powerpoint_preview_renderer.h"
#include "powerpoint/powerpoint_slide_finder.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "powerpoint/pptx_part_graph.h"
#include "sealing/sealed_package.h"
#include "support/async.h"

#include <QByteArray>
#include <QDir>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Json = nlohmann::ordered_json;


// A photograph's worth of pixels: smooth tones that differ per slide, and a
// grain of a few levels.
QImage photo(int width, int height, int seed) {
    QImage image(width, height, QImage::Format_RGB32);
    quint32 state = 2463534242u + quint32(seed) * 7919u;
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int grain = int(state & 7);
            const int r = (x * 255 / width + seed * 37 + grain) & 0xFF;
            const int g = (y * 255 / height + grain) & 0xFF;
            const int b = ((x + y) * 127 / (width + height) + seed * 11 + grain) & 0xFF;
            line[x] = 0xFF000000u | quint32(r << 16) | quint32(g << 8) | quint32(b);
        }
    }
    return image;
}

// A phone camera's picture: the tones of `photo` with a grain of 32 levels
// per channel, as a small sensor leaves it (about 5 MB at quality 92).
QImage phonePhoto(int width, int height, int seed) {
    QImage image = photo(width, height, seed);
    quint32 state = 88172645u + quint32(seed) * 104729u;
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            line[x] ^= state & 0x1F1F1Fu;
        }
    }
    return image;
}

// A deck for the previews benchmark, built in memory.
QByteArray previewsDeck(int slides, const std::string& kind) {
    const bool pictures = kind != "plain";
    const QString ns = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                       "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
    const QString rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    auto rels = [&](const QString& items) {
        return ("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
                "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + items + "</Relationships>")
            .toUtf8();
    };
    auto relation = [&](const QString& id, const QString& type, const QString& target) {
        return QStringLiteral("<Relationship Id=\"%1\" Type=\"%2%3\" Target=\"%4\"/>").arg(id, rel, type, target);
    };
    std::vector<tressel::ZipWriteEntry> entries;
    QString overrides;
    QString ids;
    QString presentationRels = relation("rId1", "slideMaster", "slideMasters/slideMaster1.xml");
    for (int n = 1; n <= slides; ++n) {
        overrides += QStringLiteral("<Override PartName=\"/ppt/slides/slide%1.xml\" ContentType=\"application/"
                                    "vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>").arg(n);
        ids += QStringLiteral("<p:sldId id=\"%1\" r:id=\"rId%2\"/>").arg(255 + n).arg(100 + n);
        presentationRels += relation(QStringLiteral("rId%1").arg(100 + n), "slide", QStringLiteral("slides/slide%1.xml").arg(n));
    }
    entries.push_back({"[Content_Types].xml",
                       ("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Types xmlns=\"http://"
                        "schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
                        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
                        "Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"jpeg\" "
                        "ContentType=\"image/jpeg\"/><Override PartName=\"/ppt/presentation.xml\" ContentType=\""
                        "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml\"/>" +
                        overrides + "</Types>").toUtf8(), false});
    entries.push_back({"_rels/.rels", rels(relation("rId1", "officeDocument", "ppt/presentation.xml")), false});
    entries.push_back({"ppt/presentation.xml",
                       QStringLiteral("<p:presentation %1><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" "
                                      "r:id=\"rId1\"/></p:sldMasterIdLst><p:sldIdLst>%2</p:sldIdLst><p:sldSz "
                                      "cx=\"12192000\" cy=\"6858000\"/></p:presentation>").arg(ns, ids).toUtf8(), false});
    entries.push_back({"ppt/_rels/presentation.xml.rels", rels(presentationRels), false});
    entries.push_back({"ppt/slideMasters/slideMaster1.xml",
                       QStringLiteral("<p:sldMaster %1><p:cSld><p:spTree/></p:cSld></p:sldMaster>").arg(ns).toUtf8(), false});
    entries.push_back({"ppt/slideMasters/_rels/slideMaster1.xml.rels",
                       rels(relation("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml")), false});
    entries.push_back({"ppt/slideLayouts/slideLayout1.xml",
                       QStringLiteral("<p:sldLayout %1><p:cSld><p:spTree/></p:cSld></p:sldLayout>").arg(ns).toUtf8(), false});
    entries.push_back({"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                       rels(relation("rId1", "slideMaster", "../slideMasters/slideMaster1.xml")), false});
    QImage noise(2000, 1500, QImage::Format_RGB32);
    for (int n = 1; n <= slides && pictures; ++n) {
        if (kind == "photos" || kind == "phones") {
            QByteArray jpeg;
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            if (kind == "phones") {
                phonePhoto(4032, 3024, n).save(&buffer, "JPEG", 92);
            } else {
                photo(4000, 3000, n).save(&buffer, "JPEG", 85);
            }
            entries.push_back({QStringLiteral("ppt/media/image%1.jpeg").arg(n), jpeg, true});
            continue;
        }
        for (int y = 0; y < noise.height(); ++y) {
            auto* line = reinterpret_cast<quint32*>(noise.scanLine(y));
            for (int x = 0; x < noise.width(); ++x) {
                line[x] = 0xFF000000u | (QRandomGenerator::global()->generate() & 0xFFFFFFu);
            }
        }
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        noise.save(&buffer, "JPEG", 85);
        entries.push_back({QStringLiteral("ppt/media/image%1.jpeg").arg(n), jpeg, true});
    }
    for (int n = 1; n <= slides; ++n) {
        auto shape = [](int id, const QString& prst, const QString& color, int x, const QString& text) {
            return QStringLiteral("<p:sp><p:nvSpPr><p:cNvPr id=\"%1\" name=\"s%1\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>"
                                  "<p:spPr><a:xfrm><a:off x=\"%2\" y=\"4572000\"/><a:ext cx=\"2286000\" "
                                  "cy=\"1371600\"/></a:xfrm><a:prstGeom prst=\"%3\"><a:avLst/></a:prstGeom>%4"
                                  "</p:spPr>%5</p:sp>")
                .arg(id)
                .arg(x)
                .arg(prst, color.isEmpty() ? QString() : "<a:solidFill><a:srgbClr val=\"" + color + "\"/></a:solidFill>",
                     text.isEmpty() ? QString()
                                    : "<p:txBody><a:bodyPr/><a:p><a:r><a:rPr sz=\"2800\"/><a:t>" + text +
                                          "</a:t></a:r></a:p></p:txBody>");
        };
        const QString picture =
            QStringLiteral("<p:pic><p:nvPicPr><p:cNvPr id=\"2\" name=\"p\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
                           "<p:blipFill><a:blip r:embed=\"rId2\"/></p:blipFill><p:spPr><a:xfrm><a:off x=\"609600\" "
                           "y=\"457200\"/><a:ext cx=\"5486400\" cy=\"3657600\"/></a:xfrm></p:spPr></p:pic>");
        const QString fullSlide =
            QStringLiteral("<p:pic><p:nvPicPr><p:cNvPr id=\"2\" name=\"p\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
                           "<p:blipFill><a:blip r:embed=\"rId2\"/></p:blipFill><p:spPr><a:xfrm><a:off x=\"0\" "
                           "y=\"0\"/><a:ext cx=\"12192000\" cy=\"6858000\"/></a:xfrm></p:spPr></p:pic>");
        const QString tree = (kind == "phones" ? fullSlide : pictures ? picture : QString()) +
            shape(3, "rect", "C00000", 609600, {}) + shape(4, "roundRect", "00A000", 3200400, {}) +
            shape(5, "ellipse", "0000C0", 5791200, {}) +
            shape(6, "rect", {}, 8382000, QStringLiteral("Slide %1 of the benchmark deck").arg(n));
        entries.push_back({QStringLiteral("ppt/slides/slide%1.xml").arg(n),
                           QStringLiteral("<p:sld %1><p:cSld><p:spTree>%2</p:spTree></p:cSld></p:sld>").arg(ns, tree).toUtf8(),
                           false});
        entries.push_back({QStringLiteral("ppt/slides/_rels/slide%1.xml.rels").arg(n),
                           rels(relation("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") +
                                (pictures ? relation("rId2", "image", QStringLiteral("../media/image%1.jpeg").arg(n))
                                          : QString())),
                           false});
    }
    return tressel::writeZipEntries(entries);
}

Json strings(const QStringList& list) {
    Json out = Json::array();
    for (const QString& item : list) {
        out.push_back(item.toStdString());
    }
    return out;
}

QByteArray readFile(const char* path) {
    try {
        return tressel::readPackageFile(QString::fromLocal8Bit(path), std::int64_t(1) << 30);
    } catch (const std::exception&) {
        throw tressel::bench::UsageError(std::string("cannot read ") + path);
    }
}

int usage() {
    throw tressel::bench::UsageError(
        "usage: tressel_pptx_bench slides DECK | parts DECK [N...] | duzi DECK OUT.vovi KEYSET.json LABEL... "
        "| unbake PACKAGE_DIR OUT.pptx [SLIDE_KEYHEX...] | open SEALED.vovi OUT.pptx [KEYHEX...]");
}

int run(int argc, char** argv) {
    // Fonts for the previews come with a graphical application.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication application(argc, argv);
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    if (command == "previews-deck") {
        const QByteArray bytes = previewsDeck(argc > 3 ? std::atoi(argv[3]) : 100, argc > 4 ? argv[4] : "bench");
        QFile out(QString::fromLocal8Bit(argv[2]));
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
            throw std::runtime_error("cannot write the deck");
        }
        return 0;
    }
    // The deck is read into memory as the application reads one it seals
    // (the read is not timed).
    const QByteArray deck = command == "unbake" || command == "open" ? QByteArray() : readFile(argv[2]);
    Json line = Json::object();
    line["command"] = command;
    QElapsedTimer timer;
    timer.start();
    try {
        if (command == "slides") {
            Json slides = Json::array();
            for (const tressel::SlideInfo& slide : tressel::PowerPointSlideFinder().findSlidesIn(deck)) {
                slides.push_back({{"index", slide.index},
                                  {"rId", slide.rId.toStdString()},
                                  {"path", slide.path.toStdString()},
                                  {"title", slide.title.value_or(QString()).toStdString()}});
            }
            line["slides"] = std::move(slides);
        } else if (command == "parts") {
            const auto graph = tressel::PptxPartGraph::fromArchive(tressel::PptxArchive::open(deck));
            const QStringList slides = graph.slidePartsInOrder();
            QStringList selected;
            for (int i = 3; i < argc; ++i) {
                const int n = std::atoi(argv[i]);
                if (n < 1 || n > slides.size()) {
                    throw tressel::bench::UsageError(std::string("no slide ") + argv[i]);
                }
                selected.append(slides[n - 1]);
            }
            line["slideParts"] = strings(slides);
            if (!selected.isEmpty()) {
                line["keep"] = strings(graph.keep(selected));
                Json exclusive = Json::object();
                for (const QString& slide : selected) {
                    exclusive[slide.toStdString()] = strings(graph.exclusive(slide, selected));
                }
                line["exclusive"] = std::move(exclusive);
            }
        } else if (command == "duzi" && argc >= 6) {
            const QByteArray keyJson = readFile(argv[4]);
            const tressel::KeySet keys =
                tressel::KeySet::fromJson(nlohmann::ordered_json::parse(keyJson.constData(), keyJson.constData() + keyJson.size()));
            QStringList labels;
            for (int i = 5; i < argc; ++i) {
                labels.append(QString::fromLocal8Bit(argv[i]));
            }
            QTemporaryDir work;
            line["workingFolder"] = work.path().toStdString();
            // As the application seals a deck: the sealed package written
            // to its file, not returned.
            const QString sealed = tressel::PowerPointLayeredBaker().duziLayeredPptxToFileNow(
                deck, keys, labels, work.path(), QString::fromLocal8Bit(argv[3]));
            work.setAutoRemove(false);
            line["sealedBytes"] = QFileInfo(sealed).size();
            line["slides"] = labels.size();
        } else if (command == "unbake" && argc >= 4) {
            QStringList keys;
            for (int i = 4; i < argc; ++i) {
                keys.append(QString::fromLatin1(argv[i]));
            }
            tressel::PowerPointDecrypter().unbakeLayeredPptxNow(keys, QString::fromLocal8Bit(argv[3]),
                                                                QString::fromLocal8Bit(argv[2]));
            line["output"] = argv[3];
            line["keys"] = keys.size();
        } else if (command == "open" && argc >= 4) {
            // As the application opens a sealed deck: every key the server
            // releases, the one that opens the package not among its slides'.
            QStringList keys;
            for (int i = 4; i < argc; ++i) {
                keys.append(QString::fromLatin1(argv[i]));
            }
            QTemporaryDir work;
            const QString folder = work.filePath(QStringLiteral("package"));
            const std::optional<QStringList> members =
                tressel::unpackSealedPackageNow(QString::fromLocal8Bit(argv[2]), keys, folder);
            if (!members) {
                throw std::runtime_error("no key opens the package");
            }
            tressel::PowerPointDecrypter().unbakeLayeredPptxNow(*members, QString::fromLocal8Bit(argv[3]), folder);
            line["output"] = argv[3];
            line["keys"] = keys.size();
            line["memberKeys"] = members->size();
        } else if ((command == "previews" || command == "previews-process") && argc >= 4) {
            const auto document =
                command == "previews"
                    ? tressel::PowerPointPreviewRenderer::renderBytes(deck)
                    : tressel::test::await(tressel::PowerPointPreviewProcess::render(QString::fromLocal8Bit(argv[2])));
            if (!document) {
                line["previews"] = nullptr;
            } else {
                const QDir out(QString::fromLocal8Bit(argv[3]));
                for (qsizetype i = 0; i < document->slides.size(); ++i) {
                    QFile file(out.filePath(QStringLiteral("slide-%1.png").arg(i + 1)));
                    if (!file.open(QIODevice::WriteOnly) || file.write(document->slides[i]) != document->slides[i].size()) {
                        throw std::runtime_error("cannot write a preview");
                    }
                }
                line["previews"] = document->slides.size();
                line["notDrawn"] = document->notDrawn;
                line["workSteps"] = document->workSteps;
                line["aspectRatio"] = document->aspectRatio;
            }
        } else {
            return usage();
        }
    } catch (const tressel::PptxDuziException& e) {
        line["code"] = e.code().toStdString();
        line["message"] = e.message().toStdString();
        line["parts"] = strings(e.parts());
        std::puts(line.dump().c_str());
        return 1;
    } catch (const tressel::PptxSlideListException& e) {
        line["code"] = "slide_list";
        line["message"] = e.message().toStdString();
        line["parts"] = strings(e.part() ? QStringList{*e.part()} : QStringList{});
        std::puts(line.dump().c_str());
        return 1;
    } catch (const std::exception& e) {
        line["error"] = e.what();
        std::puts(line.dump().c_str());
        return 1;
    }
    line["seconds"] = double(timer.nsecsElapsed()) / 1e9;
    line["peakMemoryBytes"] = tressel::bench::peakMemoryBytes();
    std::puts(line.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tressel::bench::runDriver([&] { return run(argc, argv); });
}
