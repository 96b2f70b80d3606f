#pragma once

#include "packagecontainer.h"

#include <QByteArray>
#include <QList>
#include <QString>

// A signed package carries one more entry, last in the archive, whose data
// is an Ed25519 signature over the archive bytes of every entry before it.
// Programs and tools that do not check signatures see an ordinary entry,
// so signed packages stay readable everywhere.
QString signatureEntryName();

enum class SignatureCheck {
    Valid,
    Missing,     // no signature entry
    Invalid,     // a signature entry that does not verify, or is not the last one
    KeyUnusable, // the public key does not read as an Ed25519 key
};

// Checks the entries of an opened package against a PEM public key.
SignatureCheck checkPackageSignature(const QList<PackageEntry> &entries, const QByteArray &publicKeyPem);

// Appends a signature made with a PEM Ed25519 private key; a signature entry
// already at the end is replaced. On failure the entries are unchanged.
bool signPackageEntries(QList<PackageEntry> &entries, const QByteArray &privateKeyPem, QString *error);
