// The layered Word engine, driven from the command line.
//
//   tressel_word_layered_bench analyze FILE [START:END ...]
//       Admits and maps FILE and prints one JSON line: "flatText",
//       "hyperlinks" ([start, end, displayText] each), "fields" ([start, end]
//       each) and "selections", one per START:END pair: {"start", "end",
//       "ranges": count} or {"start", "end", "refusal": detail line}. A refused
//       document prints {"refusal": its text form} and exits 1.
//
//   tressel_word_layered_bench plan FILE REDACTIONS.json
//       Admits FILE and runs the planning-only redaction pass over the text
//       redactions of REDACTIONS.json (a JSON array of their maps); prints
//       {"droppedLabelControls", "sealedLabelControls"}, or {"refusal": its
//       text form} and exits 1.
//
//   tressel_word_layered_bench --compare [RUNS [PASSAGES]]
//       Generates the document of tressel_word_admission_bench --compare
//       (RUNS text runs, default 100000) and times, best of five, its
//       admission, its mapping and the resolution of PASSAGES passages
//       (default 2000, none touching a field) beside a bare pugixml parse.

#include "word/docx_duzi_exception.h"
#include "pdf/text_redaction.h"
#include "word/layered/word_redaction.h"
#include "word/layered/word_text_mapping.h"
#include "word/word_package.h"
#include "word/word_package_zip.h"
#include "word/admission/word_preflight.h"

#include "word_bench_document.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using tressel::DocxDuziException;
using tressel::WordTextMapper;
using tressel::WordTextMapping;
using tressel::WordTextUnit;

std::string utf8(const QString& text) { return text.toStdString(); }

int analyze(const QString& path, const std::vector<std::pair<long long, long long>>& selections) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return 2;
    }
    try {
        const tressel::WordPackage package = tressel::WordPackage::parse(file.readAll());
        tressel::runPreflight(package);
        const auto mapping = WordTextMapper::extract(package.document());
        Json links = Json::array();
        for (const auto& link : mapping->hyperlinks()) {
            links.push_back(Json::array({link.start, link.end, utf8(link.displayText)}));
        }
        Json fields = Json::array();
        for (const auto& field : mapping->fields()) {
            fields.push_back(Json::array({field.start, field.end}));
        }
        Json answers = Json::array();
        for (const auto& [start, end] : selections) {
            Json answer = {{"start", start}, {"end", end}};
            try {
                answer["ranges"] = mapping->resolveSelection(start, end).size();
            } catch (const DocxDuziException& refusal) {
                answer["refusal"] = utf8(refusal.details().value(0, refusal.message()));
            } catch (const std::invalid_argument& misuse) {
                answer["error"] = misuse.what();
            }
            answers.push_back(std::move(answer));
        }
        const Json line = {{"flatText", utf8(mapping->flatText())},
                           {"hyperlinks", std::move(links)},
                           {"fields", std::move(fields)},
                           {"selections", std::move(answers)}};
        std::printf("%s\n", line.dump().c_str());
        return 0;
    } catch (const DocxDuziException& refusal) {
        std::printf("%s\n", Json{{"refusal", utf8(refusal.toString())}}.dump().c_str());
        return 1;
    }
}

int plan(const QString& path, const QString& redactionsPath) {
    QFile file(path);
    QFile redactionsFile(redactionsPath);
    if (!file.open(QIODevice::ReadOnly) || !redactionsFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s or %s\n", qPrintable(path), qPrintable(redactionsPath));
        return 2;
    }
    QList<tressel::TextRedaction> redactions;
    try {
        const Json list = Json::parse(redactionsFile.readAll().toStdString());
        for (const Json& entry : list) {
            redactions.append(tressel::TextRedaction::fromJson(entry));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "not a list of text redactions: %s\n", e.what());
        return 2;
    }
    try {
        const tressel::WordPackage package = tressel::WordPackage::parse(file.readAll());
        tressel::runPreflight(package);
        WordTextMapper::extract(package.document());
        const auto result = tressel::planRedaction(package.document(), tressel::selectionsOf(redactions),
                                                   tressel::documentHyperlinkRels(package));
        std::printf("%s\n", Json{{"droppedLabelControls", result.droppedLabelControls},
                                 {"sealedLabelControls", result.sealedLabelControls}}
                                .dump()
                                .c_str());
        return 0;
    } catch (const DocxDuziException& refusal) {
        std::printf("%s\n", Json{{"refusal", utf8(refusal.toString())}}.dump().c_str());
        return 1;
    }
}

// Passages over three consecutive text runs each, spread over the document,
// none touching a field.
std::vector<std::pair<qsizetype, qsizetype>> passagesOf(const WordTextMapping& mapping, int count) {
    const auto& units = mapping.units();
    std::vector<std::pair<qsizetype, qsizetype>> passages;
    if (units.size() < 3 || count <= 0) {
        return passages;
    }
    // Where fields stand (the strip clears the results of page fields, which
    // leaves empty spans): a passage keeps clear of them.
    std::vector<qsizetype> fieldPoints;
    for (const auto& field : mapping.fields()) {
        fieldPoints.push_back(field.start);
        fieldPoints.push_back(field.end);
    }
    std::sort(fieldPoints.begin(), fieldPoints.end());
    const size_t step = std::max<size_t>(1, (units.size() - 2) / size_t(count));
    for (size_t first = 0; first + 2 < units.size() && passages.size() < size_t(count); first += step) {
        for (size_t i = first; i + 2 < units.size() && i < first + step; ++i) {
            const qsizetype start = units[i].start + 1;
            const qsizetype end = units[i + 2].end - 1;
            const auto point = std::lower_bound(fieldPoints.begin(), fieldPoints.end(), start);
            if (units[i].kind == WordTextUnit::Kind::Text && units[i + 2].kind == WordTextUnit::Kind::Text &&
                (point == fieldPoints.end() || *point > end)) {
                passages.emplace_back(start, end);
                break;
            }
        }
    }
    return passages;
}

int compare(int runs, int passageCount) {
    const QByteArray document = tressel::bench::generatedDocument(runs, 5000);
    std::vector<tressel::ZipWriteEntry> entries;
    for (const auto& [name, bytes] : tressel::bench::generatedPackageParts(document)) {
        entries.push_back({name, bytes, false});
    }
    const QByteArray bytes = tressel::writeZipEntries(entries);

    constexpr int rounds = 5;
    double bestBare = 1e9;
    double bestAdmission = 1e9;
    double bestMapping = 1e9;
    double bestResolution = 1e9;
    size_t resolved = 0;
    size_t refused = 0;
    size_t passages = 0;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        {
            pugi::xml_document bare;
            bare.load_buffer(document.constData(), size_t(document.size()), pugi::parse_full | pugi::parse_ws_pcdata,
                             pugi::encoding_utf8);
        }
        bestBare = std::min(bestBare, double(timer.nsecsElapsed()) / 1e9);

        timer.restart();
        const tressel::WordPackage package = tressel::WordPackage::parse(bytes);
        tressel::runPreflight(package);
        bestAdmission = std::min(bestAdmission, double(timer.nsecsElapsed()) / 1e9);

        timer.restart();
        const auto mapping = WordTextMapper::extract(package.document());
        bestMapping = std::min(bestMapping, double(timer.nsecsElapsed()) / 1e9);

        const auto chosen = passagesOf(*mapping, passageCount);
        passages = chosen.size();
        resolved = refused = 0;
        timer.restart();
        for (const auto& [start, end] : chosen) {
            try {
                resolved += mapping->resolveSelection(start, end).empty() ? 0 : 1;
            } catch (const DocxDuziException&) {
                ++refused;
            }
        }
        bestResolution = std::min(bestResolution, double(timer.nsecsElapsed()) / 1e9);
    }
    const Json line = {{"runs", runs},
                       {"passages", passages},
                       {"resolved", resolved},
                       {"refused", refused},
                       {"documentXmlBytes", document.size()},
                       {"barePugixmlSeconds", bestBare},
                       {"admissionSeconds", bestAdmission},
                       {"mappingSeconds", bestMapping},
                       {"resolutionSeconds", bestResolution},
                       {"ratioToAdmission", (bestMapping + bestResolution) / bestAdmission}};
    std::printf("%s\n", line.dump().c_str());
    return refused == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--compare") {
        return compare(argc > 2 ? std::atoi(argv[2]) : 100000, argc > 3 ? std::atoi(argv[3]) : 2000);
    }
    if (mode == "plan" && argc == 4) {
        return plan(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    if (mode == "analyze" && argc > 2) {
        std::vector<std::pair<long long, long long>> selections;
        for (int i = 3; i < argc; ++i) {
            long long start = 0;
            long long end = 0;
            char tail = 0;
            if (std::sscanf(argv[i], "%lld:%lld%c", &start, &end, &tail) != 2) {
                std::fprintf(stderr, "not a START:END pair: %s\n", argv[i]);
                return 2;
            }
            selections.emplace_back(start, end);
        }
        return analyze(QString::fromLocal8Bit(argv[2]), selections);
    }
    std::fprintf(stderr, "usage: %s analyze FILE [START:END ...]\n       %s plan FILE REDACTIONS.json\n"
                 "       %s --compare [RUNS [PASSAGES]]\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
