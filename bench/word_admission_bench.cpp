// The admission of Word documents (read, strip, preflight) as the Word engine
// runs it, under the limits the application reads a document with
// (`layered::sealReadLimits`), timed per file.
//
//   tressel_word_admission_bench FILE...
//       One JSON line per file: the file, whether it was admitted, the
//       refusal's text form when it was not, the disclosure lines of the strip,
//       seconds and peak memory (resident set high-water mark while the file
//       was admitted, in bytes). A file that cannot be read or admitted for
//       another reason than a refusal gets "error" instead, and the exit
//       status is 1.
//
//   tressel_word_admission_bench --compare [RUNS [FIELDS [OUT.docx]]]
//       Generates a document of RUNS text runs (default 100000) and FIELDS
//       fields (default 5000), admits it, and parses its word/document.xml
//       with a bare pugixml parse in the same run; prints one JSON line with
//       both times (best of five) and their ratio, and the same admission with
//       the stripped main document written only on request (as the seal reads
//       a document) and its ratio. With OUT.docx the generated package is
//       also kept there.
//
//   tressel_word_admission_bench --nested [ITEMS [LEVELS]]
//       For each kind of markup the strip reads or takes away (one field's
//       cached result of ITEMS runs; ITEMS complex fields; ITEMS simple
//       fields; proofing marks, revision identifiers, bookmarks, tracked
//       insertions and deletions around ITEMS runs), generates a document
//       with them at the top of the body and the same inside LEVELS nested
//       tables (default ITEMS 100000, LEVELS 160: elements about 480 deep),
//       admits both, sides alternating (best of three), and prints one JSON
//       line per kind with both times, their ratio and the work steps.
//
//   tressel_word_admission_bench --photos [PHOTOS [OUT.docx]]
//       Generates the photo report (PHOTOS phone photos of 1.5 to 2.5 MB,
//       default 50, and about 50 KB of text), admits it, and inflates every
//       entry of the same archive with libzip in the same run, sides
//       alternating; prints one JSON line with both times (best of five),
//       their ratio and the admission's peak memory.

#include "word/docx_duzi_exception.h"
#include "word/layered/word_layered_package.h"
#include "word/word_package.h"
#include "word/admission/word_preflight.h"

#include "bench_driver.h"
#include "bench_memory.h"
#include "word_bench_document.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using tressel::bench::peakMemoryBytes;
using tressel::bench::resetPeakMemory;

struct Admission {
    bool admitted = false;
    std::optional<std::string> refusal;
    std::vector<std::string> disclosure;
    double seconds = 0;
    double readSeconds = 0;  // reading and stripping the package
    long long peakBytes = 0;
    unsigned long long workSteps = 0;  // charged to the admission's work meter
};

Admission admit(const QByteArray& bytes,
                tressel::WordPackage::MainDocumentBytes mainDocument = tressel::WordPackage::MainDocumentBytes::Written) {
    Admission result;
    resetPeakMemory();
    QElapsedTimer timer;
    timer.start();
    try {
        const tressel::WordPackage package = tressel::WordPackage::parse(bytes, tressel::layered::sealReadLimits, mainDocument);
        result.readSeconds = double(timer.nsecsElapsed()) / 1e9;
        for (const QString& line : package.strippedCarriers()) {
            result.disclosure.push_back(line.toStdString());
        }
        const tressel::PreflightReport report = tressel::runPreflight(package);
        result.admitted = true;
        result.workSteps = package.workMeter() ? package.workMeter()->used() : 0;
    } catch (const tressel::DocxDuziException& refusal) {
        result.refusal = refusal.toString().toStdString();
    }
    result.seconds = double(timer.nsecsElapsed()) / 1e9;
    result.peakBytes = peakMemoryBytes();
    return result;
}

bool writePackage(const QString& path, const QList<QPair<QString, QByteArray>>& parts) {
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) {
        return false;
    }
    for (const auto& [name, bytes] : parts) {
        zip_source_t* source = zip_source_buffer(archive, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        if (!source || zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

int compare(int runs, int fields, const QString& keepAt) {
    const QByteArray document = tressel::bench::generatedDocument(runs, fields);
    const QList<QPair<QString, QByteArray>> parts = tressel::bench::generatedPackageParts(document);
    QTemporaryDir folder;
    const QString path = keepAt.isEmpty() ? folder.filePath(QStringLiteral("generated.docx")) : keepAt;
    if (!writePackage(path, parts)) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + path.toStdString());
    }
    const QByteArray bytes = file.readAll();

    constexpr int rounds = 5;
    double bestBare = 1e9;
    double bestAdmission = 1e9;
    double bestRead = 1e9;
    double bestOnRequest = 1e9;
    long long admissionPeak = 0;
    Admission last;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        {
            pugi::xml_document bare;
            bare.load_buffer(document.constData(), size_t(document.size()), pugi::parse_full | pugi::parse_ws_pcdata,
                             pugi::encoding_utf8);
        }
        bestBare = std::min(bestBare, double(timer.nsecsElapsed()) / 1e9);
        last = admit(bytes);
        if (last.seconds < bestAdmission) {
            bestAdmission = last.seconds;
            bestRead = last.readSeconds;
        }
        admissionPeak = std::max(admissionPeak, last.peakBytes);
        // As the seal reads a document: the stripped main document is kept
        // as a tree and written only when its bytes are asked for.
        bestOnRequest = std::min(bestOnRequest,
                                 admit(bytes, tressel::WordPackage::MainDocumentBytes::OnRequest).seconds);
    }
    Json line = {{"runs", runs},
                 {"fields", fields},
                 {"documentXmlBytes", document.size()},
                 {"packageBytes", bytes.size()},
                 {"admitted", last.admitted},
                 {"admissionSeconds", bestAdmission},
                 {"readAndStripSeconds", bestRead},
                 {"preflightSeconds", bestAdmission - bestRead},
                 {"barePugixmlSeconds", bestBare},
                 {"ratio", bestAdmission / bestBare},
                 {"onRequestAdmissionSeconds", bestOnRequest},
                 {"onRequestRatio", bestOnRequest / bestBare},
                 {"admissionPeakMemoryBytes", admissionPeak},
                 {"workSteps", last.workSteps}};
    if (last.refusal) {
        line["refusal"] = *last.refusal;
    }
    std::printf("%s\n", line.dump().c_str());
    return last.admitted ? 0 : 1;
}

// The bytes of a package around a generated main document.
QByteArray packageBytes(const QByteArray& document) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("generated.docx"));
    if (!writePackage(path, tressel::bench::generatedPackageParts(document))) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + path.toStdString());
    }
    return file.readAll();
}

QByteArray repeated(const QByteArray& piece, int times) {
    QByteArray out;
    out.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// A main document of `items` pieces of markup of one kind, in paragraphs of
// fifty, inside `levels` nested tables.
QByteArray nestedDocument(const std::string& kind, int items, int levels) {
    const QByteArray text = "<w:r><w:t>x</w:t></w:r>";
    const QByteArray fieldStart =
        "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> PAGE "
        "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>";
    const QByteArray fieldEnd = "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
    QByteArray xml = tressel::bench::xmlDeclaration() +
                     "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    xml += repeated("<w:tbl><w:tr><w:tc>", levels) + "<w:p>";
    if (kind == "result") {
        xml += fieldStart;
    }
    for (int i = 0; i < items; ++i) {
        const QByteArray id = QByteArray::number(i);
        if (kind == "result") {
            xml += text;
        } else if (kind == "fields") {
            xml += fieldStart + "<w:r><w:t>1</w:t></w:r>" + fieldEnd;
        } else if (kind == "simple fields") {
            xml += "<w:fldSimple w:instr=\" PAGE \">" + text + "</w:fldSimple>";
        } else if (kind == "proofing marks") {
            xml += "<w:proofErr w:type=\"spellStart\"/>" + text + "<w:proofErr w:type=\"spellEnd\"/>";
        } else if (kind == "revision identifiers") {
            xml += "<w:r w:rsidR=\"00A1B2C3\" w:rsidRPr=\"00A1B2C3\"><w:t>x</w:t></w:r>";
        } else if (kind == "bookmarks") {
            xml += "<w:bookmarkStart w:id=\"" + id + "\" w:name=\"b" + id + "\"/>" + text + "<w:bookmarkEnd w:id=\"" +
                   id + "\"/>";
        } else if (kind == "insertions") {
            xml += "<w:ins w:id=\"" + id + "\" w:author=\"A\">" + text + "</w:ins>";
        } else if (kind == "deletions") {
            xml += "<w:del w:id=\"" + id + "\" w:author=\"A\"><w:r><w:delText>x</w:delText></w:r></w:del>" + text;
        }
        if (i % 50 == 49) {
            xml += "</w:p><w:p>";
        }
    }
    if (kind == "result") {
        xml += fieldEnd;
    }
    xml += "</w:p>" + repeated("</w:tc></w:tr></w:tbl>", levels) +
           "<w:p/><w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:body></w:document>";
    return xml;
}

int nested(int items, int levels) {
    bool allAdmitted = true;
    for (const std::string kind : {"result", "fields", "simple fields", "proofing marks", "revision identifiers",
                                   "bookmarks", "insertions", "deletions"}) {
        const QByteArray top = packageBytes(nestedDocument(kind, items, 0));
        const QByteArray deep = packageBytes(nestedDocument(kind, items, levels));
        double bestTop = 1e9;
        double bestDeep = 1e9;
        Admission lastTop;
        Admission lastDeep;
        for (int round = 0; round < 3; ++round) {
            lastTop = admit(top);
            lastDeep = admit(deep);
            bestTop = std::min(bestTop, lastTop.seconds);
            bestDeep = std::min(bestDeep, lastDeep.seconds);
        }
        allAdmitted = allAdmitted && lastTop.admitted && lastDeep.admitted;
        Json line = {{"kind", kind},
                     {"items", items},
                     {"levels", levels},
                     {"admitted", lastTop.admitted && lastDeep.admitted},
                     {"topSeconds", bestTop},
                     {"nestedSeconds", bestDeep},
                     {"ratio", bestDeep / bestTop},
                     {"topWorkSteps", lastTop.workSteps},
                     {"nestedWorkSteps", lastDeep.workSteps}};
        for (const Admission* a : {&lastTop, &lastDeep}) {
            if (a->refusal) {
                line["refusal"] = *a->refusal;
            }
        }
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
    }
    return allAdmitted ? 0 : 1;
}

// Every entry of the archive inflated into memory with libzip: what reading
// the package cost when every part was held inflated.
double inflateEveryEntry(const QByteArray& bytes) {
    QElapsedTimer timer;
    timer.start();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
        zip_source_free(source);
        zip_error_fini(&error);
        throw std::runtime_error("cannot open the generated archive");
    }
    std::vector<QByteArray> held;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, zip_uint64_t(i), 0, &stat);
        QByteArray data(qsizetype(stat.size), Qt::Uninitialized);
        zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        if (!file || zip_fread(file, data.data(), stat.size) != zip_int64_t(stat.size)) {
            throw std::runtime_error("cannot inflate the generated archive");
        }
        zip_fclose(file);
        held.push_back(std::move(data));
    }
    zip_discard(archive);
    zip_error_fini(&error);
    return double(timer.nsecsElapsed()) / 1e9;
}

// The photo report: PHOTOS photos of 1.5 to 2.5 MB and 50 KB of text,
// admitted, against inflating every entry of the same archive in the same
// run (sides alternating, best of five each).
int photos(int count, const QString& keepAt) {
    QTemporaryDir folder;
    const QString path = keepAt.isEmpty() ? folder.filePath(QStringLiteral("photos.docx")) : keepAt;
    if (!writePackage(path, tressel::bench::photoReportPackageParts(count))) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + path.toStdString());
    }
    const QByteArray bytes = file.readAll();
    double bestAdmission = 1e9;
    double bestInflate = 1e9;
    long long admissionPeak = 0;
    Admission last;
    for (int i = 0; i < 5; ++i) {
        if (i % 2 == 1) {
            bestInflate = std::min(bestInflate, inflateEveryEntry(bytes));
        }
        last = admit(bytes);
        bestAdmission = std::min(bestAdmission, last.seconds);
        admissionPeak = std::max(admissionPeak, last.peakBytes);
        if (i % 2 == 0) {
            bestInflate = std::min(bestInflate, inflateEveryEntry(bytes));
        }
    }
    Json line = {{"photos", count},
                 {"packageBytes", bytes.size()},
                 {"admitted", last.admitted},
                 {"admissionSeconds", bestAdmission},
                 {"inflateEveryEntrySeconds", bestInflate},
                 {"ratio", bestAdmission / bestInflate},
                 {"admissionPeakMemoryBytes", admissionPeak},
                 {"workSteps", last.workSteps}};
    if (last.refusal) {
        line["refusal"] = *last.refusal;
    }
    std::printf("%s\n", line.dump().c_str());
    return last.admitted ? 0 : 1;
}

int runBench(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--photos") {
        return photos(argc > 2 ? std::atoi(argv[2]) : 50, argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString());
    }
    if (argc > 1 && std::string(argv[1]) == "--nested") {
        return nested(argc > 2 ? std::atoi(argv[2]) : 100000, argc > 3 ? std::atoi(argv[3]) : 160);
    }
    if (argc > 1 && std::string(argv[1]) == "--compare") {
        const int runs = argc > 2 ? std::atoi(argv[2]) : 100000;
        const int fields = argc > 3 ? std::atoi(argv[3]) : 5000;
        return compare(runs, fields, argc > 4 ? QString::fromLocal8Bit(argv[4]) : QString());
    }
    if (argc < 2) {
        throw tressel::bench::UsageError(
            "usage: tressel_word_admission_bench FILE...\n"
            "       tressel_word_admission_bench --compare [RUNS [FIELDS [OUT.docx]]]\n"
            "       tressel_word_admission_bench --nested [ITEMS [LEVELS]]\n"
            "       tressel_word_admission_bench --photos [PHOTOS [OUT.docx]]");
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const QString path = QString::fromLocal8Bit(argv[i]);
        Json line = {{"file", argv[i]}};
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            line["error"] = "cannot read the file";
            tressel::bench::printJsonLine(line);
            status = 1;
            continue;
        }
        Admission result;
        try {
            result = admit(file.readAll());
        } catch (const std::exception& error) {
            line["error"] = error.what();
            tressel::bench::printJsonLine(line);
            status = 1;
            continue;
        }
        line["admitted"] = result.admitted;
        line["refusal"] = result.refusal ? Json(*result.refusal) : Json(nullptr);
        line["disclosure"] = result.disclosure;
        line["seconds"] = result.seconds;
        line["peakMemoryBytes"] = result.peakBytes;
        line["workSteps"] = result.workSteps;
        tressel::bench::printJsonLine(line);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return tressel::bench::runDriver([&] { return runBench(argc, argv); });
}
