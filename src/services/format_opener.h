#pragma once

// One opener per format of opened content, as the open service routes it:
// each says which opened content it takes, opens it into "opened", and
// words its own errors. The open service (decrypt_routing.cpp) asks them in
// order and holds nothing of any format itself; a new format is a new opener
// in `formatOpeners()`.
#include "pdf/pdf_redact_tool.h"
#include "sealing/selection_coverage.h"
#include "word/layered/word_decrypter.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tressel {

// What one open hands its opener.
struct OpenedContent {
    // The type the sealed file's name gives ("docx" for "a.docx.vovi").
    QString type;
    // The sealed file's name, and the name without ".vovi".
    QString sealedName;
    QString stem;
    // "_as_<address>" when an owner previews a recipient's view, else "".
    QString suffix;
    // The opened bytes, in the open's scratch folder.
    QString tempOutput;
    // Whether they are a zip archive, and the folder it is unpacked into
    // (for an opener that takes the unpacked package), and a scratch folder.
    bool isZip = false;
    QString split;
    QString zip;
    // The "opened" folder of the working folder.
    QString openedFolder;
    // The keys granted, and those of a layered package's members (all but
    // the one that opened the file: sealing/sealed_package.h).
    QStringList keys;
    QStringList memberKeys;
    PdfRedactTool tool;
};

// What an opener tells the service beside the opened copy.
struct OpenerReport {
    // The sealed parts left out for want of their keys.
    std::function<void(WithheldParts)> withheld;
    // The sections of a Word document restored.
    std::function<void(DocxRestoreCount)> docxRestored;
};

// Why an open failed, for the card: the error, a reason and a status as the
// service keeps them.
struct OpenFailure {
    QString error;
    std::optional<QString> reason;
    std::optional<int> status;
};

class FormatOpener {
public:
    virtual ~FormatOpener() = default;

    // The opener's name in the log ("Word package").
    virtual QString name() const = 0;
    // Whether it takes this content.
    virtual bool recognises(const OpenedContent& content) const = 0;
    // Whether the archive must be unpacked into `split` before `open`.
    virtual bool takesUnpackedPackage() const { return false; }
    // Opens the content: the path of the read-only copy in "opened", or
    // nothing when there is none to give (the failure is then thrown, never
    // left unsaid).
    virtual QCoro::Task<QString> open(const OpenedContent& content, const OpenerReport& report) const = 0;
    // Its own words for an error its `open` threw; nothing for one it does
    // not know (the service words those).
    virtual std::optional<OpenFailure> describe(const std::exception& error) const {
        (void)error;
        return std::nullopt;
    }
};

// The openers, most particular first; the last takes any content.
const std::vector<std::unique_ptr<FormatOpener>>& formatOpeners();

// The opener of this content (never null: the last takes any).
const FormatOpener& formatOpenerFor(const OpenedContent& content);

}  // namespace tressel
