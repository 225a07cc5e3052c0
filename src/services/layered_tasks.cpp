#include "services/layered_tasks.h"

#include "foundation/working_folder.h"
#include "pdf/pdf_baker.h"
#include "sealing/guarded_worker.h"
#include "sealing/shared/crypto_stream_utils.h"
#include "sealing/shared/field_baker.h"
#include "sealing/shared/logger.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"

#include <QCoreApplication>
#include <QThread>

#include <nlohmann/json.hpp>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;

bool onInterfaceThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// The forms that cross into a worker: nothing of the calling thread is shared.
Json sectionsToJson(const QList<TextRedaction>& sections) {
    Json list = Json::array();
    for (const TextRedaction& section : sections) {
        list.push_back(section.toJson());
    }
    return list;
}

QList<TextRedaction> sectionsFromJson(const Json& list) {
    QList<TextRedaction> sections;
    sections.reserve(static_cast<qsizetype>(list.size()));
    for (const Json& item : list) {
        sections.append(TextRedaction::fromJson(item));
    }
    return sections;
}

QCoro::Task<QByteArray> duziLayeredPdf(QByteArray bytes, KeySet keys, QStringList pages,
                                       LayeredDocumentOptions options) {
    // The PDF engine keeps its heavy steps in workers of its own and awaits
    // the helper program on this thread's event loop.
    const PdfBaker baker = PdfBaker::withTool(options.tool);
    auto duzi = baker.duziLayeredPdfInOwnFolder(std::move(bytes), std::move(keys), std::move(pages),
                                                options.scratchParent);
    co_return co_await std::move(duzi);
}

}  // namespace

QCoro::Task<QByteArray> duziLayeredDocumentInBackground(QByteArray bytes, QString type, KeySet keys,
                                                        QStringList selectedFields,
                                                        LayeredDocumentOptions options) {
    if (!onInterfaceThread()) {
        throw std::logic_error("The layered document worker must be started from the interface thread");
    }
    if (options.scratchParent.isEmpty()) {
        options.scratchParent = appSupportRoot();
    }
    if (selectedFields.isEmpty()) {
        throw std::invalid_argument("A layered document duzi needs at least one selected page or slide");
    }
    const QString kind = type.toLower();
    if (kind == QLatin1String("pdf")) {
        auto duzi = duziLayeredPdf(std::move(bytes), std::move(keys), std::move(selectedFields), std::move(options));
        co_return co_await std::move(duzi);
    }
    if (kind == QLatin1String("pptx")) {
        throw std::runtime_error(
            "Layered PowerPoint duzi is not available in this build. Aborting rather than sealing the deck "
            "with its selections ignored.");
    }
    throw std::invalid_argument(
        QStringLiteral("Layered duzi of \"%1\" files is not handled here (only pdf, pptx are)").arg(type).toStdString());
}

QCoro::Task<QByteArray> duziTextRedactionsInBackground(KeySet keys, QString text, QList<TextRedaction> sections) {
    auto work = [keyJson = keys.toJson(), text = std::move(text), sectionJson = sectionsToJson(sections)]() mutable {
        const KeySet workerKeys = KeySet::fromJson(keyJson);
        const TextRedactionService service;
        return service.duziTextWithRedactionsNow(workerKeys, text, sectionsFromJson(sectionJson));
    };
    auto task = runInBackground(std::move(work));
    co_return co_await std::move(task);
}

QCoro::Task<QByteArray> duziStructuredDataInBackground(QByteArray bytes, QString type, KeySet keys,
                                                       QStringList selectedFields) {
    auto work = [bytes = std::move(bytes), type = std::move(type), keyJson = keys.toJson(),
                 fields = std::move(selectedFields)]() mutable {
        const KeySet workerKeys = KeySet::fromJson(keyJson);
        TresselCryptoEngine engine(TresselCrypto::instance());
        shared::NoopLogger logger;
        shared::FieldBaker baker(engine, logger);
        return baker.duzi(bytes, type, workerKeys, fields);
    };
    auto task = runInBackground(std::move(work));
    co_return co_await std::move(task);
}

QCoro::Task<QString> calculateChecksumInBackground(QString path) {
    auto work = [path = std::move(path)] {
        TresselCryptoEngine engine(TresselCrypto::instance());
        return shared::CryptoStreamUtils::calculateFileChecksum(path, engine);
    };
    auto task = runInBackground(std::move(work));
    co_return co_await std::move(task);
}

}  // namespace tressel
