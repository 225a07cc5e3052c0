#include "pdf_files.h"

#include "helper_error.h"
#include "run_limits.h"

#include "foundation/bounded_json.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace tressel::pdfhelper {

std::string nativePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

QByteArray readWholeFile(const QString& path, const std::string& what) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) {
        throw HelperError("INPUT_NOT_FOUND", "The " + what + " does not exist: " + path.toStdString());
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw HelperError("READ_FAILED", "Could not read the " + what + ": " + file.errorString().toStdString());
    }
    return file.readAll();
}

void writeWholeFile(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw HelperError("WRITE_FAILED", "Could not write " + path.toStdString() + ": " +
                                              file.errorString().toStdString());
    }
}

namespace {

[[noreturn]] void refuseUnreadable(const QPDFExc& error, const std::string& name) {
    if (error.getErrorCode() == qpdf_e_password) {
        throw HelperError("PDF_ENCRYPTED", "The PDF is password protected: " + name);
    }
    throw HelperError("INVALID_PDF", "Could not read the PDF " + name + ": " + error.what());
}

// Walks the page tree without recursion before qpdf (whose own walk
// recurses) or the renderer see it: a node met twice (a loop, or a node
// shared by two parents) is refused, and so is a tree deeper or with more
// pages than the helper handles.
void checkPageTree(QPDF& pdf, const std::string& name) {
    QPDFObjectHandle pages = pdf.getRoot().getKey("/Pages");
    if (!pages.isDictionary()) return;
    std::set<QPDFObjGen> nodes;
    std::vector<std::pair<QPDFObjectHandle, int>> pending{{pages, 1}};
    long long pageCount = 0;
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (node.isIndirect() && !nodes.insert(node.getObjGen()).second) {
            throw HelperError("INVALID_PDF", "Could not read the PDF " + name +
                                                 ": its page tree holds a loop or a node twice");
        }
        if (depth > kMaxPageTreeDepth) {
            throw HelperError(kTooComplexCode, "The page tree of the PDF " + name + " is nested more than " +
                                                   std::to_string(kMaxPageTreeDepth) + " levels deep");
        }
        QPDFObjectHandle kids = node.getKey("/Kids");
        if (!kids.isArray()) continue;
        for (auto& kid : kids.aitems()) {
            if (!kid.isDictionary()) continue;
            if (kid.hasKey("/Kids") || kid.getKey("/Type").isNameAndEquals("/Pages")) {
                pending.emplace_back(kid, depth + 1);
            } else if (++pageCount > kMaxPages) {
                throw HelperError(kTooComplexCode, "The PDF " + name + " has more than " +
                                                       std::to_string(kMaxPages) + " pages");
            }
        }
    }
}

// What every opened PDF must pass: a catalog, and a page tree that the
// helper's other passes can walk.
void checkOpened(QPDF& pdf, const std::string& name) {
    try {
        pdf.getRoot();
        checkPageTree(pdf, name);
        pdf.getAllPages();
    } catch (const HelperError&) {
        throw;
    } catch (const QPDFExc& error) {
        refuseUnreadable(error, name);
    } catch (const std::exception& error) {
        throw HelperError("INVALID_PDF", "Could not read the PDF " + name + ": " + error.what());
    }
}

}  // namespace

std::unique_ptr<QPDF> openPdf(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) {
        throw HelperError("INPUT_NOT_FOUND", "The PDF does not exist: " + path.toStdString());
    }
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    try {
        pdf->processFile(nativePath(path).c_str());
    } catch (const QPDFExc& error) {
        refuseUnreadable(error, path.toStdString());
    } catch (const std::exception& error) {
        throw HelperError("INVALID_PDF", "Could not read the PDF " + path.toStdString() + ": " + error.what());
    }
    checkOpened(*pdf, path.toStdString());
    return pdf;
}

std::unique_ptr<QPDF> openPdfFromMemory(const QByteArray& bytes, const std::string& description) {
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    try {
        pdf->processMemoryFile(description.c_str(), bytes.constData(), static_cast<size_t>(bytes.size()));
    } catch (const QPDFExc& error) {
        refuseUnreadable(error, description);
    } catch (const std::exception& error) {
        throw HelperError("INVALID_PDF", "Could not read the PDF " + description + ": " + error.what());
    }
    checkOpened(*pdf, description);
    return pdf;
}

void writePdf(QPDF& pdf, const QString& path, bool plainObjects) {
    const std::string target = nativePath(path);
    const std::string partial = target + ".partial-" + std::to_string(::getpid());
    try {
        QPDFWriter writer(pdf, partial.c_str());
        if (plainObjects) writer.setObjectStreamMode(qpdf_o_disable);
        writer.write();
        std::filesystem::rename(partial, target);
    } catch (const std::exception& error) {
        std::remove(partial.c_str());
        throw HelperError("WRITE_FAILED", "Could not write the PDF " + path.toStdString() + ": " + error.what());
    }
}

std::vector<QString> parsePathList(const QString& json, const std::string& option) {
    const Json parsed = parseBoundedJson(json.toUtf8(), {.maxBytes = kMaxListBytes});
    if (!parsed.is_array()) {
        throw HelperError("INVALID_ARGUMENTS", "argument --" + option + ": expected a JSON list of paths");
    }
    std::vector<QString> paths;
    for (const auto& item : parsed) {
        if (!item.is_string() || item.get<std::string>().empty()) {
            throw HelperError("INVALID_ARGUMENTS", "argument --" + option + ": every entry must be a non-empty path");
        }
        paths.push_back(QString::fromStdString(item.get<std::string>()));
    }
    return paths;
}

std::vector<std::string> takeWarnings(QPDF& pdf) {
    std::vector<std::string> texts;
    for (const auto& warning : pdf.getWarnings()) texts.emplace_back(warning.what());
    return texts;
}

QPDFObjectHandle plainCopy(QPDFObjectHandle object, int depth) {
    if (depth > 32 || object.isIndirect()) return QPDFObjectHandle::newNull();
    if (object.isName()) return QPDFObjectHandle::newName(object.getName());
    if (object.isInteger()) return QPDFObjectHandle::newInteger(object.getIntValue());
    if (object.isReal()) return QPDFObjectHandle::newReal(object.getRealValue());
    if (object.isBool()) return QPDFObjectHandle::newBool(object.getBoolValue());
    if (object.isString()) return QPDFObjectHandle::newString(object.getStringValue());
    if (object.isArray()) {
        auto copy = QPDFObjectHandle::newArray();
        for (auto& item : object.aitems()) copy.appendItem(plainCopy(item, depth + 1));
        return copy;
    }
    if (object.isDictionary()) {
        auto copy = QPDFObjectHandle::newDictionary();
        for (auto& [key, value] : object.ditems()) copy.replaceKey(key, plainCopy(value, depth + 1));
        return copy;
    }
    return QPDFObjectHandle::newNull();
}

}  // namespace tressel::pdfhelper
