#pragma once

// One-shot background tasks of a duzi and of the layered editor. Each task
// packs its inputs on the calling thread into forms that share nothing with
// it (bytes moved once, key sets as their JSON map, text sections as their
// JSON maps), runs exactly one engine call in a fresh worker and hands back
// the engine's value or its exception with its type intact (DocxDuziException,
// PdfRedactToolException, field refusals, …). No progress, no time-out, no
// retry: the streamed whole-file seal is the guarded worker's job.
#include "pdf/pdf_redact_tool.h"
#include "pdf/text_redaction.h"
#include "sealing/key_set.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <stdexcept>

namespace tressel {

// What a layered document duzi needs besides its inputs. The defaults are the
// application's own: the PDF helper beside the executable and the
// application-support folder, both worked out on the calling thread.
struct LayeredDocumentOptions {
    PdfRedactTool tool;
    QString scratchParent;  // empty: the application-support folder
};

// Sealed layered PDF ("pdf", selected "Page N" labels) or deck ("pptx",
// selected slide labels). The type is compared in lower case. The engine
// works in a fresh scratch folder of its own below the application-support
// folder, removed afterwards whatever the outcome; its bytes come back as
// they are (the engine seals its outer package itself). Must be started from
// the interface thread: from any other thread it fails at once with
// std::logic_error and starts nothing.
QCoro::Task<QByteArray> duziLayeredDocumentInBackground(QByteArray bytes, QString type, KeySet keys,
                                                        QStringList selectedFields,
                                                        LayeredDocumentOptions options = {});

// A text with its marked sections sealed (TextRedactionService).
QCoro::Task<QByteArray> duziTextRedactionsInBackground(KeySet keys, QString text, QList<TextRedaction> sections);

// CSV or JSON fields sealed by the sealing core's field baker; any other type
// is refused with its own text.
QCoro::Task<QByteArray> duziStructuredDataInBackground(QByteArray bytes, QString type, KeySet keys,
                                                       QStringList selectedFields);

// The lowercase hexadecimal SHA-256 of the file (equal to sha256sum).
QCoro::Task<QString> calculateChecksumInBackground(QString path);

}  // namespace tressel
