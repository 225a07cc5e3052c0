// Driver of the Excel engine's figures. Each command prints one JSON line
// with the seconds it took and the peak resident memory:
//   tressel_xlsx_bench columns FILE   the data columns (sheet, letters,
//                                     header label, field name)
//   tressel_xlsx_bench admit FILE     parse with the strip, then the
//                                     preflight: "admitted": true, or the
//                                     refusal's text and a non-zero exit
#include "excel/xlsx_column_finder.h"
#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_preflight.h"
#include "excel/xlsx_workbook.h"
#include "foundation/file_helpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

using namespace tressel;

namespace {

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

int usage() {
    std::cerr << "usage: tressel_xlsx_bench columns FILE | admit FILE\n";
    return 2;
}

void print(nlohmann::ordered_json line, const QElapsedTimer& timer) {
    line["seconds"] = double(timer.nsecsElapsed()) / 1e9;
    line["peakMemoryBytes"] = peakMemoryBytes();
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    const QByteArray bytes = readFile(QString::fromLocal8Bit(argv[2]));
    QElapsedTimer timer;
    timer.start();
    nlohmann::ordered_json line;
    line["command"] = command;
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
            const XlsxWorkbook workbook = XlsxWorkbook::parse(bytes, true);
            runPreflight(workbook);
            line["admitted"] = true;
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
