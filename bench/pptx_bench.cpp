// The PowerPoint engine as its callers run it, timed per call.
//
//   tressel_pptx_bench slides DECK
//       The slide list: index, rId, path and title of each slide.
//   tressel_pptx_bench parts DECK [N...]
//       The part graph: the slide parts in presentation order and, for the
//       selected slide numbers, `keep` and each selected slide's `exclusive`.
//   tressel_pptx_bench duzi DECK OUT.vovi KEYSET.json LABEL...
//       The layered duzi (key set in the server's JSON form), in a fresh
//       working folder; the sealed package goes to OUT.vovi.
//   tressel_pptx_bench unbake PACKAGE_DIR OUT.pptx [KEYHEX...]
//       The unbake of an unzipped package.
//
// Each prints one JSON line with seconds and peak memory (resident-set
// high-water mark, bytes), or the refusal's code, message and parts and exits
// non-zero.

#include "powerpoint/powerpoint_decrypter.h"
#include "powerpoint/powerpoint_layered_baker.h"
#include "powerpoint/powerpoint_slide_finder.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "powerpoint/pptx_part_graph.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

long long peakMemoryBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atoll(line.c_str() + 6) * 1024;
        }
    }
    return 0;
}

Json strings(const QStringList& list) {
    Json out = Json::array();
    for (const QString& item : list) {
        out.push_back(item.toStdString());
    }
    return out;
}

QByteArray readFile(const char* path) {
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    return file.readAll();
}

int usage() {
    std::fprintf(stderr,
                 "usage: tressel_pptx_bench slides DECK | parts DECK [N...] | duzi DECK OUT.vovi KEYSET.json LABEL... "
                 "| unbake PACKAGE_DIR OUT.pptx [KEYHEX...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    const QByteArray deck = command == "unbake" ? QByteArray() : readFile(argv[2]);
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
                    std::fprintf(stderr, "no slide %s\n", argv[i]);
                    return 2;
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
            const QByteArray sealed = tressel::PowerPointLayeredBaker().duziLayeredPptxNow(deck, keys, labels, work.path());
            QFile out(QString::fromLocal8Bit(argv[3]));
            if (!out.open(QIODevice::WriteOnly) || out.write(sealed) != sealed.size()) {
                throw std::runtime_error("cannot write the sealed file");
            }
            line["sealedBytes"] = sealed.size();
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
    line["peakMemoryBytes"] = peakMemoryBytes();
    std::puts(line.dump().c_str());
    return 0;
}
