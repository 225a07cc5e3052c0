// The layered Word engine, driven from the command line.
//
// Every command reads a document under the limits the application reads it
// with (`layered::sealReadLimits`, as its analysis and its seal do).
//
//   tressel_word_layered_bench analyze FILE [START:END ...]
//       Admits and maps FILE and prints one JSON line: "flatText",
//       "hyperlinks" ([start, end, displayText] each), "fields" ([start, end]
//       each) and "selections", one per START:END pair: {"start", "end",
//       "ranges": count} or {"start", "end", "refusal": detail line}. A refused
//       document prints {"refusal": its text form} and exits 1.
//
//   tressel_word_layered_bench map FILE [ROUNDS]
//       Admits FILE once, then maps its stripped main document ROUNDS times
//       (default 7) under a work meter, as the seal's analysis and its
//       read-back do, and prints the best rounds: {"mapSeconds" (the whole
//       mapping), "flatTextSeconds" (the flat text alone, the read-back's),
//       "fieldScanSeconds" (the field scan alone, which the mapping takes
//       beside its walk), "peerSeconds" (a bare walk of every node of the
//       same tree), "mapRatio", "flatTextRatio", "fieldScanRatio"}, the
//       sides taking turns each round. A refusal prints {"refusal": its
//       text form} and exits 1.
//
//   tressel_word_layered_bench plan FILE REDACTIONS.json
//       Admits FILE and runs the planning-only redaction pass over the text
//       redactions of REDACTIONS.json (a JSON array of their maps); prints
//       {"droppedLabelControls", "sealedLabelControls"}, or {"refusal": its
//       text form} and exits 1.
//
//   tressel_word_layered_bench seal FILE REDACTIONS.json KEYSET.json OUT [ROUNDS]
//       Seals FILE (its base name as the original name) with the key set in
//       the server's JSON form, as the application seals it: the sealed
//       package written to OUT by the seal itself (its working files beside
//       OUT). Prints
//       {"bytes", "seconds", "peakMemoryBytes", "peerSeconds", "ratio"}: the
//       peer is the bare rewrite of --compare (a zip read of every entry, one
//       parse and write of word/document.xml, a zip write of every entry) on
//       the same FILE, each round the two taking turns. A refusal prints
//       {"refusal": its text form}, exits 1 and writes no OUT. With ROUNDS,
//       seals that many times in one process (for a profiler) and "seconds"
//       and "peerSeconds" are the best rounds.
//
//   tressel_word_layered_bench plan-seal FILE REDACTIONS.json KEYSET.json OUT [reread]
//       As the application seals FILE from the layered editor: the plan the
//       sender confirms (`planForSeal`), then the seal to OUT given the
//       document the plan read ("reread": the seal reads the bytes again
//       instead). Prints {"bytes", "planSeconds", "sealSeconds",
//       "planPeakMemoryBytes" (the plan's peak), "heldMemoryBytes" (the
//       resident set between the two), "peakMemoryBytes"} (the peak of the
//       two together), or {"refusal": its text form} and exits 1.
//
//   tressel_word_layered_bench open INPUT OUT.docx KEYHEX...
//       INPUT is a sealed package (opened with the first key that fits and
//       unpacked into a temporary folder) or an unpacked folder; every key
//       goes to the unbake. Prints {"restored", "total", "summary",
//       "seconds", "peakMemoryBytes"}, or {"refusal": its text form} and
//       exits 1 (a package that does not unpack is refused the same way).
//
//   tressel_word_layered_bench draft MEGABYTES FOLDER [PASSAGES [SECTIONS]]
//       Writes the long reviewed draft (a main document of MEGABYTES MB of
//       formatted runs) as FOLDER/draft.docx, PASSAGES passages over it in
//       SECTIONS sections (default 2000 and 10; PASSAGES 0: the whole text as
//       one passage) as FOLDER/redactions.json and
//       a key set for them as FOLDER/keyset.json, for `seal` and `open`
//       (their peak memory is the process's own, under /usr/bin/time -v).
//       Prints {"documentBytes", "packageBytes", "passages"}.
//
//   tressel_word_layered_bench compare-document FOLDER [RUNS [PASSAGES]]
//       Writes the document, passages and key set of --compare's duzi as
//       FOLDER/generated.docx, FOLDER/redactions.json, FOLDER/keyset.json.
//
//   tressel_word_layered_bench passages FILE FOLDER [PASSAGES [SECTIONS]]
//       Writes PASSAGES passages (default 2000; 0: the whole text as one
//       passage) over the document FILE in SECTIONS sections (default 10)
//       and a key set for them as
//       FOLDER/redactions.json and FOLDER/keyset.json, for `seal`.
//
//   tressel_word_layered_bench unseal SEALED FOLDER KEYSET.json
//       Opens SEALED with the key set's outer key and writes every member
//       into FOLDER ("/" as "_"), each sealed section also opened with the
//       section keys as NAME.plain: two seals of one input with one key set
//       compare byte for byte there.
//
//   tressel_word_layered_bench --compare [RUNS [PASSAGES]]
//       Generates the document of tressel_word_admission_bench --compare
//       (RUNS text runs, default 100000) and times, best of five, its
//       admission, its mapping and the resolution of PASSAGES passages
//       (default 2000, none touching a field) beside a bare pugixml parse;
//       then, on the same document with links and inline content controls,
//       the whole duzi of PASSAGES passages over 10 sections, best of five,
//       beside a peer (a zip read of every entry, one parse and write of
//       word/document.xml, a libzip write of every entry at the duzi's
//       deflate level), with the whole-file
//       seal and peak memory for information. One JSON line each.
//
// Whatever else stops a command (an argument the engine refuses to take, a
// file that cannot be read or written) prints {"error": text} and exits 1,
// or 2 for unusable arguments.

#include "foundation/huge_page_heap.h"
#include "office/package_zip.h"
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/format_error.h"
#include "sealing/key_set.h"
#include "sealing/sealed_package.h"
#include "sealing/text_redaction.h"
#include "sealing/zip_extraction.h"
#include "word/admission/word_fields.h"
#include "word/admission/word_preflight.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_decrypter.h"
#include "word/layered/word_layered_baker.h"
#include "word/layered/word_layered_package.h"
#include "word/layered/word_redaction.h"
#include "word/layered/word_text_mapping.h"
#include "word/word_package.h"

#include "bench_driver.h"
#include "bench_memory.h"
#include "word_bench_document.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using tressel::bench::peakMemoryBytes;
using tressel::bench::UsageError;
using tressel::bench::resetPeakMemory;
using tressel::DocxDuziException;
using tressel::WordTextMapper;
using tressel::WordTextMapping;
using tressel::WordTextUnit;

std::string utf8(const QString& text) { return text.toStdString(); }

void printLine(const Json& line) { tressel::bench::printJsonLine(line); }

// Prints a refusal's text form as the one output line; the exit status 1.
int printRefusal(const DocxDuziException& refusal) {
    printLine(Json{{"refusal", utf8(refusal.toString())}});
    return 1;
}

Json textList(const QStringList& lines) {
    Json list = Json::array();
    for (const QString& line : lines) {
        list.push_back(utf8(line));
    }
    return list;
}

int analyze(const QString& path, const std::vector<std::pair<long long, long long>>& selections) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw UsageError("cannot read " + utf8(path));
    }
    try {
        const tressel::DocxDuziAnalysis analysis =
            tressel::WordLayeredBaker::analyze(file.readAll(), tressel::layered::sealReadLimits);
        const WordTextMapping& mapping = *analysis.mapping;
        Json links = Json::array();
        for (const auto& link : mapping.hyperlinks()) {
            links.push_back(Json::array({link.start, link.end, utf8(link.displayText)}));
        }
        Json fields = Json::array();
        for (const auto& field : mapping.fields()) {
            fields.push_back(Json::array({field.start, field.end}));
        }
        Json answers = Json::array();
        for (const auto& [start, end] : selections) {
            Json answer = {{"start", start}, {"end", end}};
            try {
                answer["ranges"] = mapping.resolveSelection(start, end).size();
            } catch (const DocxDuziException& refusal) {
                answer["refusal"] = utf8(refusal.details().value(0, refusal.message()));
            } catch (const std::invalid_argument& misuse) {
                answer["error"] = misuse.what();
            }
            answers.push_back(std::move(answer));
        }
        const auto& strip = analysis.package.stripReport();
        const Json line = {{"flatText", utf8(mapping.flatText())},
                           {"hyperlinks", std::move(links)},
                           {"fields", std::move(fields)},
                           {"selections", std::move(answers)},
                           {"strippedCarriers", textList(strip.strippedCarriers)},
                           {"bodyFieldResults", strip.bodyFieldResults},
                           {"bodyOpaqueTextRuns", strip.bodyOpaqueTextRuns},
                           {"opaqueSubtrees", analysis.report.opaqueSubtrees()},
                           {"notRedactableStores", textList(analysis.notRedactableStores)}};
        std::printf("%s\n", line.dump().c_str());
        return 0;
    } catch (const DocxDuziException& refusal) {
        return printRefusal(refusal);
    }
}

// The text redactions of a JSON file (an array of their maps).
QList<tressel::TextRedaction> readRedactions(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw UsageError("cannot read " + utf8(path));
    }
    QList<tressel::TextRedaction> redactions;
    try {
        for (const Json& entry : Json::parse(file.readAll().toStdString())) {
            redactions.append(tressel::TextRedaction::fromJson(entry));
        }
    } catch (const std::exception& e) {
        throw UsageError(std::string("not a list of text redactions: ") + e.what());
    }
    return redactions;
}

int plan(const QString& path, const QString& redactionsPath) {
    QFile file(path);
    const auto redactions = readRedactions(redactionsPath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw UsageError("cannot read " + utf8(path));
    }
    try {
        const auto result = tressel::WordLayeredBaker::plan(file.readAll(), redactions);
        printLine({{"droppedLabelControls", result.droppedLabelControls},
                   {"sealedLabelControls", result.sealedLabelControls}});
        return 0;
    } catch (const DocxDuziException& refusal) {
        return printRefusal(refusal);
    }
}

// A bare walk of every node of `document`, touching each node's name and
// value as any reader of the tree does.
std::size_t walkEveryNode(const pugi::xml_document& document) {
    std::size_t touched = 0;
    pugi::xml_node node = document.first_child();
    while (node) {
        touched += std::strlen(node.name()) + std::strlen(node.value()) + 1;
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            if (node == document) {
                node = pugi::xml_node();
            }
        }
        if (node) {
            node = node.next_sibling();
        }
    }
    return touched;
}

int map(const QString& path, int rounds) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw UsageError("cannot read " + utf8(path));
    }
    std::optional<tressel::WordPackage> package;
    try {
        package.emplace(tressel::WordPackage::parse(file.readAll(), tressel::layered::sealReadLimits,
                                                    tressel::WordPackage::MainDocumentBytes::OnRequest));
    } catch (const DocxDuziException& refusal) {
        return printRefusal(refusal);
    }
    const pugi::xml_document& document = package->document();
    double mapSeconds = 1e9;
    double flatTextSeconds = 1e9;
    double fieldScanSeconds = 1e9;
    double peerSeconds = 1e9;
    volatile std::size_t touched = 0;  // so that the peer's walk is not left out
    auto best = [](double& seconds, auto&& work) {
        QElapsedTimer timer;
        timer.start();
        work();
        seconds = std::min(seconds, double(timer.nsecsElapsed()) / 1e9);
    };
    try {
        for (int round = 0; round < std::max(rounds, 1); ++round) {
            tressel::WorkMeter meter(tressel::layered::sealWorkBudget, "layered Word seal");
            const tressel::WorkMeter::Use use(meter);
            if (round % 2 == 1) {
                best(peerSeconds, [&] { touched = touched + walkEveryNode(document); });
            }
            best(mapSeconds, [&] { WordTextMapper::extract(document); });
            best(flatTextSeconds, [&] { WordTextMapper::extract(document, WordTextMapper::Extent::FlatText); });
            best(fieldScanSeconds, [&] { tressel::parseFields(document); });
            if (round % 2 == 0) {
                best(peerSeconds, [&] { touched = touched + walkEveryNode(document); });
            }
        }
    } catch (const DocxDuziException& refusal) {
        return printRefusal(refusal);
    }
    printLine({{"mapSeconds", mapSeconds},
               {"flatTextSeconds", flatTextSeconds},
               {"fieldScanSeconds", fieldScanSeconds},
               {"peerSeconds", peerSeconds},
               {"mapRatio", mapSeconds / peerSeconds},
               {"flatTextRatio", flatTextSeconds / peerSeconds},
               {"fieldScanRatio", fieldScanSeconds / peerSeconds}});
    return 0;
}

tressel::WordLayeredBaker sealingBaker() {
    return tressel::WordLayeredBaker(
        [](const QByteArray& data, const QString& key) { return tressel::Baker().duziData(data, key); });
}

double rewritePeerSeconds(const QByteArray& archive);

// What a seal reads before it is timed: the draft, its passages and the
// key set.
struct SealInputs {
    QByteArray bytes;
    QList<tressel::TextRedaction> redactions;
    tressel::KeySet keys;
};

SealInputs readSealInputs(const QString& path, const QString& redactionsPath, const QString& keysPath) {
    QFile file(path);
    QFile keysFile(keysPath);
    SealInputs inputs;
    inputs.redactions = readRedactions(redactionsPath);
    if (!file.open(QIODevice::ReadOnly) || !keysFile.open(QIODevice::ReadOnly)) {
        throw UsageError("cannot read the inputs");
    }
    try {
        inputs.keys = tressel::KeySet::fromJson(Json::parse(keysFile.readAll().toStdString()));
    } catch (const std::exception& e) {
        throw UsageError(std::string("not a key set: ") + e.what());
    }
    inputs.bytes = file.readAll();
    return inputs;
}


int seal(const QString& path, const QString& redactionsPath, const QString& keysPath, const QString& outPath,
         int rounds) {
    const auto [bytes, redactions, keys] = readSealInputs(path, redactionsPath, keysPath);
    resetPeakMemory();
    double seconds = 1e9;
    double peerSeconds = 1e9;
    long long peak = 0;
    for (int round = 0; round < std::max(rounds, 1); ++round) {
        // The sides take turns: the peer first in odd rounds.
        if (round % 2 == 1) {
            peerSeconds = std::min(peerSeconds, rewritePeerSeconds(bytes));
        }
        QElapsedTimer timer;
        timer.start();
        try {
            // As the application seals: the sealed package written to OUT.
            sealingBaker().duziLayeredDocxToFileNow(QFileInfo(path).fileName(), bytes, keys, redactions, outPath);
        } catch (const DocxDuziException& refusal) {
            return printRefusal(refusal);
        }
        seconds = std::min(seconds, double(timer.nsecsElapsed()) / 1e9);
        // The seal's own peak: the first round's, before the peer's first
        // round adds its own.
        if (round == 0) {
            peak = peakMemoryBytes();
        }
        if (round % 2 == 0) {
            peerSeconds = std::min(peerSeconds, rewritePeerSeconds(bytes));
        }
    }
    std::printf("%s\n",
                Json{{"bytes", QFileInfo(outPath).size()},
                     {"seconds", seconds},
                     {"peakMemoryBytes", peak},
                     {"peerSeconds", peerSeconds},
                     {"ratio", seconds / peerSeconds}}
                    .dump()
                    .c_str());
    return 0;
}

int planAndSeal(const QString& path, const QString& redactionsPath, const QString& keysPath, const QString& outPath,
                bool reread) {
    const auto [bytes, redactions, keys] = readSealInputs(path, redactionsPath, keysPath);
    resetPeakMemory();
    QElapsedTimer timer;
    timer.start();
    try {
        tressel::DocxPlannedSeal planned = tressel::WordLayeredBaker::planForSeal(bytes, redactions);
        const double planSeconds = double(timer.nsecsElapsed()) / 1e9;
        if (reread) {
            planned.document.reset();
        }
        const long long planPeak = peakMemoryBytes();
        const long long held = tressel::bench::residentMemoryBytes();
        timer.restart();
        sealingBaker().duziLayeredDocxToFileNow(QFileInfo(path).fileName(), bytes, keys, redactions, outPath,
                                                std::move(planned.document));
        std::printf("%s\n", Json{{"bytes", QFileInfo(outPath).size()},
                                 {"planSeconds", planSeconds},
                                 {"sealSeconds", double(timer.nsecsElapsed()) / 1e9},
                                 {"planPeakMemoryBytes", planPeak},
                                 {"heldMemoryBytes", held},
                                 {"peakMemoryBytes", peakMemoryBytes()}}
                                .dump()
                                .c_str());
    } catch (const DocxDuziException& refusal) {
        return printRefusal(refusal);
    }
    return 0;
}

int open(const QString& input, const QString& outPath, const QStringList& keys) {
    QTemporaryDir unpacked;
    // A sealed file is opened as the application opens it: the key that
    // opens the package is not one of its sections' keys. An unpacked
    // package is given its sections' keys.
    QString folder = input;
    QStringList memberKeys = keys;
    if (!QFileInfo(input).isDir()) {
        if (!unpacked.isValid()) {
            throw std::runtime_error("no temporary folder to unpack the package into");
        }
        folder = unpacked.filePath(QStringLiteral("package"));
        std::optional<QStringList> members;
        try {
            members = tressel::unpackSealedPackageNow(input, keys, folder);
        } catch (const tressel::FormatError& refusal) {
            printLine(Json{{"refusal", refusal.what()}});
            return 1;
        }
        if (!members) {
            printLine(Json{{"refusal", "no key opens the package"}});
            return 1;
        }
        memberKeys = *members;
    }
    resetPeakMemory();
    QElapsedTimer timer;
    timer.start();
    try {
        const tressel::DocxRestoreCount count =
            tressel::WordDecrypter().unbakeLayeredDocxNow(memberKeys, outPath, folder);
        printLine({{"restored", count.restored},
                   {"total", count.total},
                   {"summary", utf8(count.summary())},
                   {"seconds", double(timer.nsecsElapsed()) / 1e9},
                   {"peakMemoryBytes", peakMemoryBytes()}});
        return 0;
    } catch (const DocxDuziException& refusal) {
        return printRefusal(refusal);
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
        const tressel::WordPackage package = tressel::WordPackage::parse(bytes, tressel::layered::sealReadLimits);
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

// Passages for the duzi over the document with links and content controls:
// inside runs, across runs and paragraph ends, whole links; each checked
// against the mapping so that none touches a field or cuts a link.
QList<tressel::TextRedaction> duziPassagesOf(const WordTextMapping& mapping, int count, int sections) {
    const auto& units = mapping.units();
    QList<tressel::TextRedaction> passages;
    const size_t step = std::max<size_t>(4, units.size() / size_t(std::max(count, 1)));
    for (size_t i = 0; i + 3 < units.size() && passages.size() < count; i += step) {
        const int shape = int(passages.size() % 3);
        const qsizetype start = units[i].start + (shape == 2 ? 0 : 1);
        const qsizetype end = shape == 0 ? units[i].end - 1 : units[i + (shape == 1 ? 2 : 3)].end - (shape == 2 ? 0 : 1);
        if (start >= end) {
            continue;
        }
        try {
            if (mapping.resolveSelection(start, end).isEmpty()) {
                continue;
            }
        } catch (const DocxDuziException&) {
            continue;
        }
        const int section = int(passages.size() % sections) + 1;
        passages.append(tressel::TextRedaction(section, int(start), int(end), mapping.flatText().mid(start, end - start),
                                               QStringLiteral("Layer %1").arg(section)));
    }
    return passages;
}

// A libzip write of `entries` into memory, every entry deflated at `level`.
QByteArray libzipWrite(const std::vector<tressel::ZipWriteEntry>& entries, int level) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* za = target ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (!za) {
        return {};
    }
    zip_source_keep(target);
    for (const tressel::ZipWriteEntry& entry : entries) {
        zip_source_t* data = zip_source_buffer(za, entry.bytes.constData(), zip_uint64_t(entry.bytes.size()), 0);
        const zip_int64_t index = zip_file_add(za, entry.name.toUtf8().constData(), data, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, zip_uint32_t(level));
    }
    QByteArray bytes;
    if (zip_close(za) == 0 && zip_source_open(target) == 0) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_source_stat(target, &stat) == 0) {
            bytes.resize(qsizetype(stat.size));
            zip_source_read(target, bytes.data(), stat.size);
        }
        zip_source_close(target);
    }
    zip_source_free(target);
    return bytes;
}

// The peer of the duzi and the open: a zip read of every entry of a package, one
// parse and write of word/document.xml, a libzip write of every entry at the
// duzi's deflate level (1).
double rewritePeerSeconds(const QByteArray& archive) {
    QElapsedTimer timer;
    timer.start();
    std::vector<tressel::ZipEntry> read = tressel::readZipEntries(archive);
    std::vector<tressel::ZipWriteEntry> rewritten;
    for (tressel::ZipEntry& entry : read) {
        if (entry.name == QLatin1String("word/document.xml")) {
            pugi::xml_document parsed;
            parsed.load_buffer(entry.bytes.constData(), size_t(entry.bytes.size()),
                               pugi::parse_full | pugi::parse_ws_pcdata, pugi::encoding_utf8);
            struct Writer : pugi::xml_writer {
                QByteArray out;
                void write(const void* data, size_t size) override {
                    out.append(static_cast<const char*>(data), qsizetype(size));
                }
            } writer;
            parsed.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
            entry.bytes = std::move(writer.out);
        }
        rewritten.push_back({entry.name, std::move(entry.bytes), false});
    }
    if (libzipWrite(rewritten, 1).isEmpty()) {
        throw std::runtime_error("the peer's zip write failed");
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

// Opens the package the duzi wrote, unpacked into a folder as the open
// service unpacks it, with the package's key and half of the section keys
// (the package's key is not given to the sections), beside the peer.
int compareOpen(const QByteArray& sealed, const tressel::KeySet& keys, int sections) {
    QTemporaryDir folder;
    const QString sealedPath = folder.filePath(QStringLiteral("sealed.docx.vovi"));
    QSaveFile sealedFile(sealedPath);
    if (!sealedFile.open(QIODevice::WriteOnly) || sealedFile.write(sealed) != sealed.size() || !sealedFile.commit()) {
        return 1;
    }
    QStringList held = {keys.greatGrandchild.duziKey};
    for (int s = 0; s < sections / 2; ++s) {
        held.append(keys.child[size_t(s)].duziKey);
    }
    const std::optional<QStringList> half =
        tressel::unpackSealedPackageNow(sealedPath, held, folder.filePath(QStringLiteral("package")));
    if (!half) {
        return 1;
    }
    QFile originalFile(folder.filePath(QStringLiteral("package/") + tressel::layered::originalMember));
    if (!originalFile.open(QIODevice::ReadOnly)) {
        return 1;
    }
    const QByteArray original = originalFile.readAll();
    double bestPeer = 1e9;
    double bestOpen = 1e9;
    tressel::DocxRestoreCount count;
    resetPeakMemory();
    for (int round = 0; round < 5; ++round) {
        bestPeer = std::min(bestPeer, rewritePeerSeconds(original));
        QElapsedTimer timer;
        timer.start();
        count = tressel::WordDecrypter().unbakeLayeredDocxNow(*half, folder.filePath(QStringLiteral("opened.docx")),
                                                             folder.filePath(QStringLiteral("package")));
        bestOpen = std::min(bestOpen, double(timer.nsecsElapsed()) / 1e9);
    }
    const Json line = {{"restored", count.restored},
                       {"total", count.total},
                       {"originalBytes", original.size()},
                       {"peerSeconds", bestPeer},
                       {"openSeconds", bestOpen},
                       {"ratioToPeer", bestOpen / bestPeer},
                       {"peakMemoryBytes", peakMemoryBytes()}};
    std::printf("%s\n", line.dump().c_str());
    return 0;
}

int compareDuzi(int runs, int passageCount) {
    constexpr int sections = 10;
    const QByteArray document = tressel::bench::generatedDocument(runs, 5000, true);
    std::vector<tressel::ZipWriteEntry> entries;
    for (const auto& [name, bytes] : tressel::bench::generatedPackageParts(document, true)) {
        entries.push_back({name, bytes, false});
    }
    const QByteArray bytes = tressel::writeZipEntries(entries);
    const auto analysis = tressel::WordLayeredBaker::analyze(bytes, tressel::layered::sealReadLimits);
    const QList<tressel::TextRedaction> passages = duziPassagesOf(*analysis.mapping, passageCount, sections);
    tressel::KeySet keys;
    keys.greatGrandchild.duziKey = QString(64, QLatin1Char('f'));
    for (int s = 1; s <= sections; ++s) {
        keys.child.push_back({QStringLiteral("Layer %1").arg(s), QStringLiteral("m/%1").arg(s),
                              QString(64, QLatin1Char("0123456789abcdef"[s]))});
    }
    const tressel::WordLayeredBaker baker = sealingBaker();

    constexpr int rounds = 5;
    double bestPeer = 1e9;
    double bestDuzi = 1e9;
    double bestWholeSeal = 1e9;
    qsizetype sealedBytes = 0;
    QByteArray sealed;
    resetPeakMemory();
    for (int round = 0; round < rounds; ++round) {
        bestPeer = std::min(bestPeer, rewritePeerSeconds(bytes));

        QElapsedTimer timer;
        timer.start();
        sealed = baker.duziLayeredDocxNow(QStringLiteral("generated.docx"), bytes, keys, passages);
        sealedBytes = sealed.size();
        bestDuzi = std::min(bestDuzi, double(timer.nsecsElapsed()) / 1e9);

        timer.restart();
        tressel::Baker().duziData(bytes, keys.greatGrandchild.duziKey);
        bestWholeSeal = std::min(bestWholeSeal, double(timer.nsecsElapsed()) / 1e9);
    }
    const Json line = {{"runs", runs},
                       {"passages", passages.size()},
                       {"sections", sections},
                       {"packageBytes", bytes.size()},
                       {"sealedBytes", sealedBytes},
                       {"peerSeconds", bestPeer},
                       {"duziSeconds", bestDuzi},
                       {"ratioToPeer", bestDuzi / bestPeer},
                       {"wholeFileSealSeconds", bestWholeSeal},
                       {"peakMemoryBytes", peakMemoryBytes()}};
    std::printf("%s\n", line.dump().c_str());
    return compareOpen(sealed, keys, sections);
}

// Writes `content` as FOLDER/NAME.
void writeInto(const QString& folder, const QString& name, const QByteArray& content) {
    QDir().mkpath(folder);
    QSaveFile file(QDir(folder).filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        throw std::runtime_error("cannot write " + utf8(file.fileName()));
    }
}

// PASSAGES passages over the document `docx` in SECTIONS sections and a key
// set for them, as FOLDER/redactions.json and FOLDER/keyset.json; gives how
// many passages there are.
qsizetype writeSealInputs(const QString& folder, const QByteArray& docx, int passageCount, int sections) {
    QList<tressel::TextRedaction> passages;
    {
        const auto analysis = tressel::WordLayeredBaker::analyze(docx, tressel::layered::sealReadLimits);
        if (passageCount == 0) {
            // The whole text as one passage, in the first section.
            const QString& text = analysis.mapping->flatText();
            passages.append(tressel::TextRedaction(1, 0, int(text.size()), text, QStringLiteral("Layer 1")));
        } else {
            passages = duziPassagesOf(*analysis.mapping, passageCount, sections);
        }
    }
    Json redactions = Json::array();
    for (const tressel::TextRedaction& passage : passages) {
        redactions.push_back(passage.toJson());
    }
    tressel::KeySet keys;
    keys.greatGrandchild.duziKey = QString(64, QLatin1Char('f'));
    for (int s = 1; s <= sections; ++s) {
        keys.child.push_back({QStringLiteral("Layer %1").arg(s), QStringLiteral("m/%1").arg(s),
                              QString(64, QLatin1Char("0123456789abcdef"[s % 16]))});
    }
    writeInto(folder, QStringLiteral("redactions.json"), QByteArray::fromStdString(redactions.dump()));
    writeInto(folder, QStringLiteral("keyset.json"), QByteArray::fromStdString(keys.toJson().dump()));
    return passages.size();
}

// A generated document's package as a .docx file, with passages and keys
// beside it (`writeSealInputs`), for `seal`.
int writeGeneratedDocx(const QString& folder, const QString& name, const QByteArray& document,
                       bool linksAndControls, int passageCount, int sections) {
    std::vector<tressel::ZipWriteEntry> entries;
    for (const auto& [part, bytes] : tressel::bench::generatedPackageParts(document, linksAndControls)) {
        entries.push_back({part, bytes, false});
    }
    const QByteArray bytes = tressel::writeZipEntries(entries);
    writeInto(folder, name, bytes);
    const qsizetype passages = writeSealInputs(folder, bytes, passageCount, sections);
    printLine({{"documentBytes", document.size()}, {"packageBytes", bytes.size()}, {"passages", passages}});
    return 0;
}

// The document, passages and keys of `--compare`'s duzi as files, for `seal`
// (so that two builds can seal the same input with the same keys).
int compareDocument(const QString& folder, int runs, int passageCount) {
    return writeGeneratedDocx(folder, QStringLiteral("generated.docx"),
                              tressel::bench::generatedDocument(runs, 5000, true), true, passageCount, 10);
}

// PASSAGES passages over the document FILE in SECTIONS sections and a key
// set for them, as FOLDER/redactions.json and FOLDER/keyset.json (for
// `seal` of any document, such as the photo report).
int passagesFor(const QString& path, const QString& folder, int passageCount, int sections) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw UsageError("cannot read " + utf8(path));
    }
    const qsizetype passages = writeSealInputs(folder, file.readAll(), passageCount, sections);
    printLine({{"passages", passages}, {"sections", sections}});
    return 0;
}

// Writes what a sealed package holds, opened with the key set it was sealed
// for, into FOLDER: every member as it is and each sealed section's plain
// JSON beside it (NAME.plain). What a seal writes besides its encryption
// (the redacted copy, the manifest, the sections) compares byte for byte
// between two seals of one input.
int unseal(const QString& sealedPath, const QString& folder, const QString& keysPath) {
    QFile file(sealedPath);
    QFile keysFile(keysPath);
    if (!file.open(QIODevice::ReadOnly) || !keysFile.open(QIODevice::ReadOnly)) {
        throw UsageError("cannot read the inputs");
    }
    const tressel::KeySet keys = tressel::KeySet::fromJson(Json::parse(keysFile.readAll().toStdString()));
    const auto archive = tressel::Decrypter().decrypt(file.readAll(), {keys.greatGrandchild.duziKey});
    if (!archive) {
        throw std::runtime_error("the package does not open with the key set's outer key");
    }
    QStringList childKeys;
    for (const tressel::ChildKey& child : keys.child) {
        childKeys.append(child.duziKey);
    }
    int members = 0;
    for (const tressel::ZipEntry& entry : tressel::readZipEntries(*archive)) {
        const QString name = QString(entry.name).replace(QLatin1Char('/'), QLatin1Char('_'));
        writeInto(folder, name, entry.bytes);
        if (entry.name != tressel::layered::originalMember && entry.name != tressel::layered::manifestMember) {
            const auto plain = tressel::Decrypter().decrypt(entry.bytes, childKeys);
            if (!plain) {
                throw std::runtime_error("no key of the key set opens " + utf8(entry.name));
            }
            writeInto(folder, name + QStringLiteral(".plain"), *plain);
        }
        ++members;
    }
    printLine({{"members", members}});
    return 0;
}

int draft(double megabytes, const QString& folder, int passageCount, int sections) {
    return writeGeneratedDocx(folder, QStringLiteral("draft.docx"),
                              tressel::bench::reviewedDraftDocument(qint64(megabytes * 1e6)), false, passageCount,
                              sections);
}

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "draft" && argc >= 4) {
        return draft(std::atof(argv[2]), QString::fromLocal8Bit(argv[3]), argc > 4 ? std::atoi(argv[4]) : 2000,
                     argc > 5 ? std::atoi(argv[5]) : 10);
    }
    if (mode == "--compare") {
        const int runs = argc > 2 ? std::atoi(argv[2]) : 100000;
        const int passages = argc > 3 ? std::atoi(argv[3]) : 2000;
        const int mapped = compare(runs, passages);
        return compareDuzi(runs, passages) == 0 ? mapped : 1;
    }
    if (mode == "open" && argc >= 4) {
        QStringList keys;
        for (int i = 4; i < argc; ++i) {
            keys.append(QString::fromLatin1(argv[i]));
        }
        return open(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), keys);
    }
    if (mode == "seal" && (argc == 6 || argc == 7)) {
        return seal(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]),
                    QString::fromLocal8Bit(argv[5]), argc == 7 ? std::atoi(argv[6]) : 1);
    }
    if (mode == "plan-seal" && (argc == 6 || (argc == 7 && std::string(argv[6]) == "reread"))) {
        return planAndSeal(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                           QString::fromLocal8Bit(argv[4]), QString::fromLocal8Bit(argv[5]), argc == 7);
    }
    if (mode == "compare-document" && argc >= 3) {
        return compareDocument(QString::fromLocal8Bit(argv[2]), argc > 3 ? std::atoi(argv[3]) : 100000,
                               argc > 4 ? std::atoi(argv[4]) : 2000);
    }
    if (mode == "passages" && argc >= 4) {
        return passagesFor(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                           argc > 4 ? std::atoi(argv[4]) : 2000, argc > 5 ? std::atoi(argv[5]) : 10);
    }
    if (mode == "unseal" && argc == 5) {
        return unseal(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
    }
    if (mode == "map" && (argc == 3 || argc == 4)) {
        return map(QString::fromLocal8Bit(argv[2]), argc == 4 ? std::atoi(argv[3]) : 7);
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
                throw UsageError(std::string("not a START:END pair: ") + argv[i]);
            }
            selections.emplace_back(start, end);
        }
        return analyze(QString::fromLocal8Bit(argv[2]), selections);
    }
    throw UsageError("usage: tressel_word_layered_bench analyze FILE [START:END ...]\n"
                     "       tressel_word_layered_bench map FILE [ROUNDS]\n"
                     "       tressel_word_layered_bench plan FILE REDACTIONS.json\n"
                     "       tressel_word_layered_bench seal FILE REDACTIONS.json KEYSET.json OUT [ROUNDS]\n"
                     "       tressel_word_layered_bench open INPUT OUT.docx KEYHEX...\n"
                     "       tressel_word_layered_bench draft MEGABYTES FOLDER [PASSAGES [SECTIONS]]\n"
                     "       tressel_word_layered_bench compare-document FOLDER [RUNS [PASSAGES]]\n"
                     "       tressel_word_layered_bench passages FILE FOLDER [PASSAGES [SECTIONS]]\n"
                     "       tressel_word_layered_bench unseal SEALED FOLDER KEYSET.json\n"
                     "       tressel_word_layered_bench --compare [RUNS [PASSAGES]]");
}

}  // namespace

int main(int argc, char** argv) {
    // The engine runs on the heap the application's launcher gives it (one
    // heap on huge pages, shared by every thread), and so does the peer.
    tressel::restartWithHugePageHeap(argv);
    tressel::useHugePageHeapIfStartedWithIt();
    return tressel::bench::runDriver([&] { return run(argc, argv); });
}
