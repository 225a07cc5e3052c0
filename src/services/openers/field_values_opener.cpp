// CSV and JSON files with sealed field values, and texts with sealed
// sections: every token restored in place with the members' keys (streamed,
// then in memory), the damaged ones named by the keys held.
#include "services/openers/opener_support.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/utf8_validator.h"
#include "sealing/guarded_worker.h"
#include "sealing/sealed_members.h"
#include "sealing/shared/layered_decrypter.h"
#include "sealing/shared/logger.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"
#include "services/decrypt_service.h"

#include <QFile>

#include <cstdio>
#include <stdexcept>

namespace tressel {

namespace {

// Both passes of restoreFieldValues use the setting chosen here. The match is exact, and a type
// other than csv and json falls through to PlainText.
shared::TokenSetting settingFor(const QString& type) {
    if (type == QLatin1String("csv")) {
        return shared::TokenSetting::CsvCell;
    }
    if (type == QLatin1String("json")) {
        return shared::TokenSetting::JsonString;
    }
    return shared::TokenSetting::PlainText;
}

// What the refusal calls the file: "This encrypted CSV file could not be opened".
QString fileWord(const QString& type) {
    if (type == QLatin1String("csv")) {
        return QStringLiteral("CSV file");
    }
    if (type == QLatin1String("json")) {
        return QStringLiteral("JSON file");
    }
    return QStringLiteral("text");
}

// A value whose key the reader holds, and which that key does not open, is
// damage, not a value the reader may not see: the file is refused whole.
void refuseDamage(const shared::LayeredDecrypter& decrypter, const QString& type) {
    // Call this after a restore has run and before its result replaces the opened text. Values
    // merely withheld are not in this list; redactedValues counts them.
    if (const QStringList damage = decrypter.damage(); !damage.isEmpty()) {
        throw SealedMembersDamaged(fileWord(type), damage);
    }
}

}  // namespace

// Works on the file at path in place. A Streamed request tries the stream first and drops to
// memory when it returns false; an InMemory request skips the stream. The return value names the
// pass that finished, so it can differ from the one asked for. withheldValues may be null and is
// written only after path holds the restored text.
FieldRestorePass restoreFieldValues(const QString& path, const QStringList& keys, const QString& type,
                                    FieldRestorePass pass, qint64* withheldValues) {
    TresselCryptoEngine engine(TresselCrypto::instance());
    shared::NoopLogger logger;
    shared::LayeredDecrypter decrypter(engine, logger);
    // The stream writes to a sibling of the opened text: "a.csv" gives "a.csv.layered". Being in
    // the same folder keeps the rename below within one file system, which rename needs.
    const QString layered = path + QStringLiteral(".layered");
    const shared::TokenSetting setting = settingFor(type);
    if (pass == FieldRestorePass::Streamed) {
        if (decrypter.layeredDecryptStream(path, keys, layered, setting)) {
            try {
                // Damage ends the restore here instead of falling back to memory: the exception
                // leaves the function before the rename, so the opened text is not replaced.
                refuseDamage(decrypter, type);
            } catch (...) {
                QFile::remove(layered);
                throw;
            }
            // One step: the opened text or its restored form, never neither.
            if (std::rename(QFile::encodeName(layered).constData(), QFile::encodeName(path).constData()) != 0) {
                QFile::remove(layered);
                throw std::runtime_error("Could not replace the opened text with its restored values");
            }
            if (withheldValues) {
                *withheldValues = decrypter.redactedValues();
            }
            return FieldRestorePass::Streamed;
        }
        log().w(QStringLiteral("Streamed restore of field values failed; restoring in memory"));
    }
    const QByteArray bytes = readFile(path);
    // Bytes in another encoding stop here, before anything is written back, so the opened text
    // stays as it was.
    if (!Utf8Validator::isValid(bytes)) {
        throw std::runtime_error("The opened text is not valid UTF-8");
    }
    // As bytes: a leading byte-order mark stays.
    const QByteArray restored = decrypter.layeredDecryptUtf8(bytes, keys, setting);
    QFile::remove(layered);
    // Damage is checked before the write, so a refused file is never written over with a partly
    // restored text.
    refuseDamage(decrypter, type);
    writeWholeFile(path, restored);
    if (withheldValues) {
        *withheldValues = decrypter.redactedValues();
    }
    return FieldRestorePass::InMemory;
}

namespace openers {

namespace {

class FieldValuesOpener final : public FormatOpener {
public:
    QString name() const override { return QStringLiteral("field values"); }

    // Looks at the type alone, not at isZip, so a csv, json or txt file comes here whatever its
    // bytes look like.
    bool recognises(const OpenedContent& content) const override {
        static const QStringList types{"csv", "json", "txt"};
        return types.contains(content.type);
    }

    QCoro::Task<QString> open(const OpenedContent& content, const OpenerReport& report) const override {
        auto restoring = runInBackground([path = content.tempOutput, keys = content.memberKeys, type = content.type] {
            qint64 withheld = 0;
            restoreFieldValues(path, keys, type, FieldRestorePass::Streamed, &withheld);
            return withheld;
        });
        const qint64 withheld = co_await std::move(restoring);
        // Reported only after the restore has succeeded. Field values are passed without numbers
        // or names, so the two lists stay empty and the count alone is given.
        report.withheld({QStringLiteral("field value"), QStringLiteral("field values"), {}, {}, withheld});
        // Placing has to follow the restore: it takes tempOutput, the very file restoreFieldValues
        // rewrote, into opened.
        auto placing = placeOpenedBytes(content);
        co_return co_await std::move(placing);
    }

    std::optional<OpenFailure> describe(const std::exception& error) const override {
        if (const auto* refusal = dynamic_cast<const SealedMembersDamaged*>(&error)) {
            log().w(QStringLiteral("Sealed field values rejected (%1): %2").arg(refusal->code(), refusal->message()));
            return OpenFailure{describeRefusal(*refusal, {}), std::nullopt, std::nullopt};
        }
        return std::nullopt;
    }
};

class PlainFileOpener final : public FormatOpener {
public:
    QString name() const override { return QStringLiteral("file sealed whole"); }
    // Accepts everything, so it has to stay last in formatOpeners; placed earlier it would hide
    // the openers after it.
    bool recognises(const OpenedContent&) const override { return true; }
    QCoro::Task<QString> open(const OpenedContent& content, const OpenerReport&) const override {
        auto placing = placeOpenedBytes(content);
        co_return co_await std::move(placing);
    }
};

}  // namespace

std::unique_ptr<FormatOpener> makeFieldValuesOpener() { return std::make_unique<FieldValuesOpener>(); }
std::unique_ptr<FormatOpener> makePlainFileOpener() { return std::make_unique<PlainFileOpener>(); }

}  // namespace openers

}  // namespace tressel
