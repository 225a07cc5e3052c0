#pragma once

// The comparison mode of tressel_xlsx_bench: the Excel engine against
// openpyxl on the same files, in one run.
//
//   tressel_xlsx_bench --compare [ROWS] [ROUNDS] [WORK_DIR]
//
// Writes the workbooks of bench/xlsx_workbooks.py (ROWS rows, default
// 100,000), then for each step runs both sides ROUNDS times (default 3),
// taking turns (the engine first in even rounds, openpyxl first in odd ones),
// each side a fresh process that times only its own work:
//   analysis  `tressel_xlsx_bench analyze FILE Data!A` against load_workbook,
//             on every workbook;
//   duzi      `duzi FILE OUT.vovi KEYSET.json Data!A` against load + save,
//   unbake    `unbake PACKAGE_DIR OUT.xlsx KEY` (every key) against load +
//             save, both on plus_one.xlsx (B2 =A2+1) and combined.xlsx.
//
//   tressel_xlsx_bench --compare-large [ROUNDS] [WORK_DIR]
//
// The same over the large corpus of `xlsx_workbooks.py --large` (filled-down
// columns of 100,000, 180,000 and 400,000 rows, 30 cross-referencing sheets,
// a million dependent cells, a chain read by narrow ranges): the analysis of
// each against load_workbook, and the duzi and the unbake of the million
// dependent cells against load + save.
//
//   tressel_xlsx_bench --compare-filled ROWS [ROUNDS] [WORK_DIR]
//
// One filled-down workbook of ROWS rows (`xlsx_workbooks.py --filled`; 480,000
// rows make a 248 MiB sheet): the analysis, the duzi and the unbake (every
// key) of column J, its dependents included, against load_workbook and
// load + save. ROUNDS defaults to 1 here (the peer takes minutes).
//
//   tressel_xlsx_bench --compare-grown ROWS [COLUMNS] [ROUNDS] [WORK_DIR]
//
// One sheet of ROWS rows of COLUMNS (default 12) empty cells
// (`xlsx_grown_sheet.py`; 800,000 rows of twelve make a 162 MiB sheet): the
// analysis, the duzi and the unbake (every key) with every column selected
// against load_workbook and load + save. ROUNDS defaults to 1.
// One JSON line per step: both best times, their ratio, both peak memories
// and the engine's step memory (its peak less its resident size when the
// step began), the workbook's unpacked size, every round's times and the load
// average before and after.

#include "excel/xlsx_layered_baker.h"
#include "foundation/file_helpers.h"
#include "foundation/huge_page_heap.h"
#include "office/zip_archive_reader.h"
#include "sealing/decrypter.h"
#include "sealing/key_set.h"
#include "sealing/zip_extraction.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace tressel::xlsx_compare {

inline const char* const kPeerScript = R"(
import json, os, resource, sys, tempfile, time
from openpyxl import load_workbook
path, mode = sys.argv[1], sys.argv[2]
start = time.perf_counter()
wb = load_workbook(path)
if mode == "save":
    with tempfile.TemporaryDirectory() as scratch:
        wb.save(os.path.join(scratch, "copy.xlsx"))
elapsed = time.perf_counter() - start
print(json.dumps({"seconds": elapsed, "peakMemoryBytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}))
)";

inline QString python() {
    // The system interpreter carries openpyxl; another one on the path may not.
    return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                 : QStringLiteral("python3");
}

inline std::string loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll().trimmed().toStdString();
}

struct Timing {
    double seconds = std::numeric_limits<double>::infinity();
    long long peakMemoryBytes = 0;
    // The peak less the resident size when the step began (the process's
    // own libraries and the file read): what the step itself held.
    long long stepMemoryBytes = 0;
};

// Runs a program to its end; its last stdout line is a JSON object with
// "seconds" and "peakMemoryBytes". Throws when it fails.
inline Timing runTimed(const QString& program, const QStringList& arguments, bool peer = false) {
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    if (peer) {
        // The peer runs in the environment this driver was started with,
        // without the heap setting the driver gave itself.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const std::string tunables = tunablesWithoutHugePageHeap(
            environment.value(QStringLiteral("GLIBC_TUNABLES")).toLocal8Bit().toStdString());
        if (tunables.empty()) {
            environment.remove(QStringLiteral("GLIBC_TUNABLES"));
        } else {
            environment.insert(QStringLiteral("GLIBC_TUNABLES"), QString::fromStdString(tunables));
        }
        process.setProcessEnvironment(environment);
    }
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw std::runtime_error((program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) +
                                  QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError()) +
                                  QString::fromLocal8Bit(process.readAllStandardOutput()))
                                     .toStdString());
    }
    const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
    const nlohmann::json line = nlohmann::json::parse(lines.last().toStdString());
    const long long peak = line.value("peakMemoryBytes", 0LL);
    return {line.at("seconds").get<double>(), peak, peak - line.value("startMemoryBytes", 0LL)};
}

// The inflated size of every entry of a workbook.
inline long long unpackedBytes(const QByteArray& bytes) {
    ZipArchiveReader reader(bytes, ZipReadLimits{});
    long long total = 0;
    for (size_t i = 0; i < reader.entries().size(); ++i) {
        if (reader.entries()[i].kind == ZipEntryInfo::Kind::File) {
            total += reader.read(i).size();
        }
    }
    return total;
}

struct Step {
    std::string step;
    std::string workbook;
    std::string peer;
    QStringList ours;           // arguments of this driver
    QStringList peerArguments;  // arguments of the peer script
};

inline void compare(const Step& step, int rounds, long long unpacked) {
    const std::string loadBefore = loadAverage();
    Timing bestOurs, bestPeer;
    nlohmann::ordered_json oursRounds = nlohmann::ordered_json::array();
    nlohmann::ordered_json peerRounds = nlohmann::ordered_json::array();
    const QString self = QCoreApplication::applicationFilePath();
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool oursNow = (turn == 0) == (round % 2 == 0);
            if (oursNow) {
                const Timing t = runTimed(self, step.ours);
                oursRounds.push_back(t.seconds);
                if (t.seconds < bestOurs.seconds) {
                    bestOurs.seconds = t.seconds;
                }
                bestOurs.peakMemoryBytes = std::max(bestOurs.peakMemoryBytes, t.peakMemoryBytes);
                bestOurs.stepMemoryBytes = std::max(bestOurs.stepMemoryBytes, t.stepMemoryBytes);
            } else {
                const Timing t = runTimed(python(), step.peerArguments, true);
                peerRounds.push_back(t.seconds);
                if (t.seconds < bestPeer.seconds) {
                    bestPeer.seconds = t.seconds;
                }
                bestPeer.peakMemoryBytes = std::max(bestPeer.peakMemoryBytes, t.peakMemoryBytes);
            }
        }
    }
    nlohmann::ordered_json line;
    line["step"] = step.step;
    line["workbook"] = step.workbook;
    line["peer"] = step.peer;
    line["oursSeconds"] = bestOurs.seconds;
    line["peerSeconds"] = bestPeer.seconds;
    line["ratio"] = bestOurs.seconds / bestPeer.seconds;
    line["oursPeakMemoryBytes"] = bestOurs.peakMemoryBytes;
    line["peerPeakMemoryBytes"] = bestPeer.peakMemoryBytes;
    line["unpackedBytes"] = unpacked;
    line["oursPeakPerUnpacked"] = double(bestOurs.peakMemoryBytes) / double(std::max(1LL, unpacked));
    line["oursStepMemoryPerUnpacked"] = double(bestOurs.stepMemoryBytes) / double(std::max(1LL, unpacked));
    line["oursRounds"] = std::move(oursRounds);
    line["peerRounds"] = std::move(peerRounds);
    line["loadAverageBefore"] = loadBefore;
    line["loadAverageAfter"] = loadAverage();
    std::cout << line.dump() << std::endl;
}

// Every field under the same key, so that one key opens them all.
inline KeySet benchKeySet(const QStringList& fields) {
    KeySet keys;
    keys.master = {QStringLiteral("pub"), QStringLiteral("priv"), QString(64, QLatin1Char('0'))};
    keys.greatGrandchild = {QStringLiteral("pub"), QStringLiteral("priv"), QString(64, QLatin1Char('f'))};
    for (const QString& field : fields) {
        keys.child.push_back({field, QStringLiteral("path/") + field, QString(64, QLatin1Char('1'))});
    }
    return keys;
}

inline int run(int argc, char** argv) {
    const std::string mode = argv[1];
    const bool large = mode == "--compare-large";
    const bool grown = mode == "--compare-grown";
    const bool filled = mode == "--compare-filled" || grown;
    if (filled && argc < 3) {
        std::cerr << mode << " needs ROWS" << std::endl;
        return 2;
    }
    // --compare-large takes no ROWS; --compare-grown takes COLUMNS after them.
    const int shift = large ? 1 : grown ? -1 : 0;
    const int rows = !large && argc > 2 ? std::atoi(argv[2]) : 100000;
    const int columns = grown && argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 26) : 12;
    const int rounds = argc > 3 - shift ? std::max(1, std::atoi(argv[3 - shift])) : filled ? 1 : 3;
    QTemporaryDir scratch;
    const QString work = argc > 4 - shift ? QString::fromLocal8Bit(argv[4 - shift]) : scratch.path();
    QDir().mkpath(work);
    // The columns sealed: A of the generated workbooks, J (nine formula
    // columns depend on it or on each other) of a filled-down one, every
    // column of a grown one.
    QStringList fields{filled ? QStringLiteral("Data!J") : QStringLiteral("Data!A")};
    if (grown) {
        fields.clear();
        for (int column = 0; column < columns; ++column) {
            fields.append(QStringLiteral("Data!") + QChar(u'A' + column));
        }
    }
    const std::string grownName = "grown_" + std::to_string(rows) + "x" + std::to_string(columns) + ".xlsx";
    try {
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (grown) {
            writer.start(python(), {QStringLiteral(TRESSEL_SOURCE_DIR "/bench/xlsx_grown_sheet.py"),
                                    work + QLatin1Char('/') + QString::fromStdString(grownName),
                                    QString::number(rows), QString::number(columns)});
        } else {
            const QStringList writerArguments =
                filled ? QStringList{QStringLiteral("--filled"), QString::number(rows)}
                       : QStringList{large ? QStringLiteral("--large") : QString::number(rows),
                                     QStringLiteral("--write-only")};
            writer.start(python(), QStringList{QStringLiteral(TRESSEL_SOURCE_DIR "/bench/xlsx_workbooks.py"), work} +
                                       writerArguments);
        }
        if (!writer.waitForFinished(-1) || writer.exitCode() != 0) {
            throw std::runtime_error("the workbook writer failed");
        }
        QFile peerScript(work + QStringLiteral("/peer.py"));
        if (!peerScript.open(QIODevice::WriteOnly) || peerScript.write(kPeerScript) < 0) {
            throw std::runtime_error("could not write the peer script");
        }
        peerScript.close();
        const QString keySetPath = work + QStringLiteral("/keys.json");
        {
            QFile keys(keySetPath);
            const std::string json = benchKeySet(fields).toJson().dump();
            if (!keys.open(QIODevice::WriteOnly) || keys.write(json.data(), qint64(json.size())) < 0) {
                throw std::runtime_error("could not write the key set");
            }
        }
        const QString peer = peerScript.fileName();
        const std::string filledName = "filled_" + std::to_string(rows) + ".xlsx";
        const std::vector<const char*> names =
            grown   ? std::vector<const char*>{grownName.c_str()}
            : filled ? std::vector<const char*>{filledName.c_str()}
            : large ? std::vector<const char*>{"filled_100000.xlsx", "filled_180000.xlsx", "filled_400000.xlsx",
                                               "cross_sheets.xlsx", "dependents_1m.xlsx", "chain_readers.xlsx"}
                    : std::vector<const char*>{"plus_one.xlsx", "combined.xlsx", "chain.xlsx", "share.xlsx"};
        for (const char* name : names) {
            const QString file = work + QLatin1Char('/') + QLatin1String(name);
            const long long unpacked = unpackedBytes(readFile(file));
            compare({"analysis", name, "openpyxl load_workbook", QStringList{QStringLiteral("analyze"), file} + fields,
                     {peer, file, QStringLiteral("load")}},
                    rounds, unpacked);
            if (!filled && std::string(name) != "plus_one.xlsx" && std::string(name) != "combined.xlsx" &&
                std::string(name) != "dependents_1m.xlsx") {
                continue;
            }
            const QString sealed = work + QStringLiteral("/") + QLatin1String(name) + QStringLiteral(".vovi");
            compare({"duzi", name, "openpyxl load_workbook + save",
                     QStringList{QStringLiteral("duzi"), file, sealed, keySetPath} + fields,
                     {peer, file, QStringLiteral("save")}},
                    rounds, unpacked);
            // The package of the last duzi, opened and unzipped for the unbake.
            const std::optional<QByteArray> outer =
                Decrypter().decrypt(readFile(sealed), {QString(64, QLatin1Char('f'))});
            if (!outer) {
                throw std::runtime_error("the sealed package does not open");
            }
            const QString zipPath = sealed + QStringLiteral(".zip");
            QFile zip(zipPath);
            if (!zip.open(QIODevice::WriteOnly) || zip.write(*outer) != outer->size()) {
                throw std::runtime_error("could not write the package");
            }
            zip.close();
            const QString packageDir = sealed + QStringLiteral(".package");
            QDir(packageDir).removeRecursively();
            QDir().mkpath(packageDir);
            extractZip(packageDir, zipPath);
            compare({"unbake", name, "openpyxl load_workbook + save",
                     {QStringLiteral("unbake"), packageDir, sealed + QStringLiteral(".out.xlsx"),
                      QString(64, QLatin1Char('1'))},
                     {peer, file, QStringLiteral("save")}},
                    rounds, unpacked);
        }
    } catch (const std::exception& error) {
        std::cerr << "comparison failed: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace tressel::xlsx_compare

inline int runXlsxComparison(int argc, char** argv) {
    return tressel::xlsx_compare::run(argc, argv);
}
