#pragma once

// Field-level sealing of CSV and JSON documents: each value of a chosen field
// is sealed, as the bytes it is written as, under its field's child key and
// replaced by its token in double quotes; every other byte stays as it was.
// The document is then sealed whole under the key set's great-grandchild key.
#include "sealing/key_set.h"
#include "sealing/shared/engine_baker.h"

#include <QStringList>

#include <stdexcept>

namespace tressel::shared {

// A field-level sealing that must not go ahead (it would leave values
// unsealed or unrecoverable).
class FieldSealingRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FieldBaker : public EngineBaker {
public:
    using EngineBaker::EngineBaker;

    // With no selected fields, the data sealed whole. Otherwise `fileType`
    // must be "csv" or "json", every selected field must have a child key,
    // no field may have two child keys and, for CSV, no selected field may
    // name two columns; then every value whose field has a child key is
    // sealed and the result sealed whole. Refusals come before any sealing.
    QByteArray duzi(const QByteArray& data, const QString& fileType, const KeySet& keySet,
                    const QStringList& selectedFields);

    QByteArray duziCsvFields(const QByteArray& data, const KeySet& keySet, const QStringList& selectedFields);
    QByteArray duziJsonFields(const QByteArray& data, const KeySet& keySet);

private:
    // The token of a value written as `written`, in double quotes.
    QByteArray quotedToken(QByteArrayView written, const ChildKey& key);
};

}  // namespace tressel::shared
