// Driver of the Excel engine's figures. Each command prints one JSON line
// with the seconds it took and the peak resident memory:
//   tressel_xlsx_bench columns FILE   the data columns (sheet, letters,
//                                     header label, field name)
//   tressel_xlsx_bench admit FILE     parse with the strip, then the
//                                     preflight: "admitted": true, or the
//                                     refusal's text and a non-zero exit
//   tressel_xlsx_bench analyze FILE FIELD...
//                                     the duzi's analysis (parse, column
//                                     check, preflight, taint): the tainted
//                                     cells and the cleared candidates
//   tressel_xlsx_bench duzi FILE OUT.vovi KEYSET.json FIELD...
//                                     the layered duzi (key set in the
//                                     server's JSON form)
//   tressel_xlsx_bench unbake PACKAGE OUT.xlsx [KEYHEX...]
//                                     the unbake of an unzipped package, or
//                                     of an opened one read where it lies
//                                     (PACKAGE a file: see open)
//   tressel_xlsx_bench unpack SEALED.vovi PACKAGE_DIR KEYHEX
//                                     a duzi's package opened with the
//                                     sender's key and unzipped, for unbake
//   tressel_xlsx_bench open SEALED.vovi OPENED KEYHEX
//                                     the same opened but not unzipped, as
//                                     the Excel opener reads it
//   tressel_xlsx_bench --compare [ROWS] [ROUNDS] [WORK_DIR]
//                                     the workbooks of bench/xlsx_workbooks.py
//                                     (ROWS rows, default 100,000) against
//                                     openpyxl in the same run (see
//                                     xlsx_compare below)
//   tressel_xlsx_bench --compare-large [ROUNDS] [WORK_DIR]
//                                     the same over the large corpus
//   tressel_xlsx_bench --compare-filled ROWS [ROUNDS] [WORK_DIR]
//                                     column J of one filled-down workbook
//   tressel_xlsx_bench --compare-grown ROWS [COLUMNS] [ROUNDS] [WORK_DIR]
//                                     every column of a sheet of empty cells
// The analyze and duzi lines also give the workbook's largest part as its
// archive declares it (largestPartBytes: the sheet's XML) and the peak over
// it (peakPerLargestPart).
// Whatever else stops a command prints {"error": text} and exits 1 (2 for
// unusable arguments).
#include "bench_driver.h"
#include "excel/xlsx_column_finder.h"
#include "excel/xlsx_decrypter.h"
#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_layered_baker.h"
#include "excel/xlsx_preflight.h"
#include "excel/xlsx_work.h"
#include "excel/xlsx_workbook.h"
#include "foundation/file_helpers.h"
#include "foundation/huge_page_heap.h"
#include "office/zip_archive_reader.h"
#include "sealing/decrypter.h"
#include "sealing/sealed_package.h"
#include "sealing/zip_extraction.h"
#include "xlsx_compare.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

using namespace tressel;

namespace {

// A line of /proc/self/status in bytes: "VmHWM:" (the resident high-water
// mark) or "VmRSS:" (the resident size now).
long long statusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atoll(line.c_str() + std::strlen(key)) * 1024;
        }
    }
    return 0;
}

long long peakMemoryBytes() {
    return statusBytes("VmHWM:");
}

int usage() {
    throw bench::UsageError("usage: tressel_xlsx_bench columns FILE | admit FILE | analyze FILE FIELD... |\n"
                            "       duzi FILE OUT.vovi KEYSET.json FIELD... | unbake PACKAGE_DIR OUT.xlsx [KEYHEX...] |\n"
                            "       unpack SEALED.vovi PACKAGE_DIR KEYHEX | open SEALED.vovi OPENED KEYHEX |\n"
                            "       --compare [ROWS] [ROUNDS] [WORK_DIR] | --compare-large [ROUNDS] [WORK_DIR] |\n"
                            "       --compare-filled ROWS [ROUNDS] [WORK_DIR] | --compare-grown ROWS [COLUMNS] [ROUNDS] [WORK_DIR]");
}

// The largest part of a workbook as its archive declares it (the sheet's
// XML, in the bench's workbooks), for a peak to be read beside it; -1 when
// the archive does not say.
long long largestDeclaredPart(const QByteArray& bytes) {
    try {
        const ZipArchiveReader reader(bytes, ZipReadLimits{});
        long long largest = -1;
        for (const ZipEntryInfo& entry : reader.entries()) {
            largest = std::max<long long>(largest, entry.declaredSize);
        }
        return largest;
    } catch (const std::exception&) {
        return -1;
    }
}

void print(nlohmann::ordered_json line, const QElapsedTimer& timer) {
    if (!line.contains("seconds")) {
        line["seconds"] = double(timer.nsecsElapsed()) / 1e9;
    }
    if (!line.contains("peakMemoryBytes")) {
        line["peakMemoryBytes"] = peakMemoryBytes();
    }
    if (line.contains("largestPartBytes") && line["largestPartBytes"].get<long long>() > 0) {
        line["peakPerLargestPart"] =
            line["peakMemoryBytes"].get<double>() / line["largestPartBytes"].get<double>();
    }
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

}  // namespace

static int run(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc >= 2 && (std::string(argv[1]) == "--compare" || std::string(argv[1]) == "--compare-large" ||
                      std::string(argv[1]) == "--compare-filled" || std::string(argv[1]) == "--compare-grown")) {
        return runXlsxComparison(argc, argv);
    }
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    QStringList rest;
    for (int i = 3; i < argc; ++i) {
        rest.append(QString::fromLocal8Bit(argv[i]));
    }
    QElapsedTimer timer;
    timer.start();
    nlohmann::ordered_json line;
    line["command"] = command;
    // The workbook is read as the application reads it: bounded while read.
    QByteArray bytes;
    try {
        if (command != "unbake" && command != "unpack" && command != "open") {
            bytes = readXlsxWorkbookFile(QString::fromLocal8Bit(argv[2]));
        }
    } catch (const std::exception& error) {
        line["error"] = error.what();
        print(std::move(line), timer);
        return 1;
    }
    if (command == "analyze" || command == "duzi") {
        line["largestPartBytes"] = largestDeclaredPart(bytes);
    }
    timer.restart();
    line["startMemoryBytes"] = statusBytes("VmRSS:");
    try {
        if (command == "columns") {
            nlohmann::ordered_json columns = nlohmann::ordered_json::array();
            for (const ColumnLocation& location : XlsxColumnFinder::columnLocationsFromBytes(bytes)) {
                nlohmann::ordered_json column;
                column["sheet"] = location.sheet.toStdString();
                column["column"] = location.column.toStdString();
                column["headerLabel"] =
                    location.headerLabel ? nlohmann::ordered_json(location.headerLabel->toStdString()) : nullptr;
                column["field"] = xlsxFieldName(location.sheet, location.column).toStdString();
                columns.push_back(std::move(column));
            }
            line["columns"] = std::move(columns);
        } else if (command == "admit") {
            admitXlsxWorkbook(bytes);
            line["admitted"] = true;
        } else if (command == "analyze") {
            // The analysis's own meter, made here so that its steps can be
            // told (the same budget and name as the engine's).
            WorkMeter meter(xlsx_work::kAnalysisBudget, "Excel analysis");
            std::optional<XlsxDuziAnalysis> metered;
            {
                WorkMeter::Use use(meter);
                metered.emplace(XlsxLayeredBaker::analyze(bytes, rest));
            }
            const XlsxDuziAnalysis& analysis = *metered;
            line["workSteps"] = meter.used();
            line["workBudget"] = meter.budget();
            // The time and memory of the analysis alone, not of listing its result here.
            line["seconds"] = double(timer.nsecsElapsed()) / 1e9;
            line["peakMemoryBytes"] = peakMemoryBytes();
            nlohmann::ordered_json tainted = nlohmann::ordered_json::array();
            for (const TaintedCell& cell : analysis.taint.taintedCells()) {
                tainted.push_back({{"sheet", cell.sheet.toStdString()},
                                   {"cell", cell.cell.toStdString()},
                                   {"field", cell.field.toStdString()},
                                   {"reason", cell.reason.toStdString()}});
            }
            nlohmann::ordered_json cleared = nlohmann::ordered_json::array();
            for (const auto& [sheet, addresses] : analysis.taint.clearedCandidates.entries) {
                for (const QString& address : addresses) {
                    cleared.push_back({{"sheet", sheet.toStdString()}, {"cell", address.toStdString()}});
                }
            }
            line["taintedCellCount"] = tainted.size();
            line["taintedCells"] = std::move(tainted);
            line["clearedCandidates"] = std::move(cleared);
        } else if (command == "duzi" && rest.size() >= 3) {
            const KeySet keys = KeySet::fromJson(nlohmann::ordered_json::parse(readFile(rest.at(1)).toStdString()));
            const QByteArray sealed =
                XlsxLayeredBaker().duziLayeredXlsxNow(QString::fromLocal8Bit(argv[2]), std::move(bytes), keys,
                                                      rest.mid(2));
            QFile out(rest.at(0));
            if (!out.open(QIODevice::WriteOnly) || out.write(sealed) != sealed.size()) {
                throw std::runtime_error("could not write the output");
            }
            line["sealedBytes"] = sealed.size();
        } else if (command == "unpack" && rest.size() == 2) {
            // As the open service unpacks a sealed package.
            QDir(rest.at(0)).removeRecursively();
            QDir().mkpath(rest.at(0));
            if (!unpackSealedPackageNow(QString::fromLocal8Bit(argv[2]), {rest.at(1)}, rest.at(0))) {
                throw std::runtime_error("the sealed package does not open with that key");
            }
            line["packageDir"] = rest.at(0).toStdString();
        } else if (command == "open" && rest.size() == 2) {
            // As the open service opens a sealed package before its opener
            // reads it where it lies.
            QFile::remove(rest.at(0));
            if (!openSealedFileNow(QString::fromLocal8Bit(argv[2]), {rest.at(1)}, rest.at(0))) {
                throw std::runtime_error("the sealed package does not open with that key");
            }
            line["opened"] = rest.at(0).toStdString();
        } else if (command == "unbake" && rest.size() >= 1) {
            line["output"] = XlsxDecrypter()
                                 .unbakeLayeredXlsxNow(rest.mid(1), rest.at(0), QString::fromLocal8Bit(argv[2]))
                                 .toStdString();
        } else {
            return usage();
        }
    } catch (const XlsxDuziException& error) {
        line["admitted"] = false;
        line["refusal"] = describeXlsxBlocker(error).toStdString();
        print(std::move(line), timer);
        return 1;
    } catch (const std::exception& error) {
        line["error"] = error.what();
        print(std::move(line), timer);
        return 1;
    }
    print(std::move(line), timer);
    return 0;
}

int main(int argc, char** argv) {
    // The engine runs on the heap the application's launcher gives it.
    tressel::restartWithHugePageHeap(argv);
    tressel::useHugePageHeapIfStartedWithIt();
    return bench::runDriver([&] { return run(argc, argv); });
}
