#include "tressel_pdf_test_objects.h"

#include <QFile>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace tressel::test {

QByteArray assemblePdf(const std::map<int, std::string>& objects, const std::string& trailerExtra) {
    std::string text = "%PDF-1.7\n";
    int size = 0;
    for (const auto& [number, body] : objects) {
        text += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
        size = std::max(size, number + 1);
    }
    text += "trailer\n<< /Root 1 0 R /Size " + std::to_string(size) + " " + trailerExtra + " >>\n%%EOF\n";
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("fixture", text.data(), text.size());
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return QByteArray(reinterpret_cast<const char*>(buffer->getBuffer()), static_cast<qsizetype>(buffer->getSize()));
}

std::string pdfStream(const std::string& dictionary, const std::string& content) {
    return "<< " + dictionary + " /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
           "\nendstream";
}

std::string everyPdfObject(const QString& path) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(QFile::encodeName(path).constData());
    std::string text = pdf.getTrailer().unparseResolved() + "\n";
    for (auto& object : pdf.getAllObjects()) {
        if (object.isStream()) {
            text += object.getDict().unparse();
            auto data = object.getStreamData(qpdf_dl_all);
            text.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        } else {
            text += object.unparseResolved();
        }
        text += "\n";
    }
    return text;
}

}  // namespace tressel::test
