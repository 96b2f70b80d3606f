/*
 * Signs a list of package entries with Ed25519 and checks such a signature. Both directions go
 * through signedMessage(), which packs the entries again, so signer and checker must get identical
 * bytes from packEntries() for the same entries. Signing appends the result as a last entry;
 * checking takes that entry off and verifies the rest. The OpenSSL error queue is cleared after
 * use, so a failure here does not show up in a later caller's error report.
 */
#include "packagesignature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {

// An Ed25519 signature is 64 bytes long whatever the message.
const int kSignatureSize = 64;

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// Never prompts for a passphrase: an encrypted key simply does not read.
int noPassphrase(char *, int, int, void *)
{
    return -1;
}

// Returns an empty Key for text that does not parse and for a key of another type, such as RSA.
// The BIO reads straight from the pem buffer without copying it, so it is freed before returning.
Key readKey(const QByteArray &pem, bool isPrivate)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    if (!bio)
        return Key();
    Key key(isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr)
                      : PEM_read_bio_PUBKEY(bio, nullptr, noPassphrase, nullptr));
    BIO_free(bio);
    ERR_clear_error();
    if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        key.reset();
    return key;
}

// What the signature covers: a fixed prefix, so that the key signs nothing
// else by accident, then the archive bytes of the signed entries.
bool signedMessage(const QList<PackageEntry> &signedEntries, QByteArray *message)
{
    // The length 32 below is the 31 characters of the prefix plus its terminating zero byte, which
    // is therefore signed too; changing either makes existing signatures fail.
    QByteArray archive;
    if (!packEntries(signedEntries, archive))
        return false;
    *message = QByteArray("KiteManager package signature 1", 32) + archive;
    return true;
}

bool isSignature(const PackageEntry &entry)
{
    return entry.name == signatureEntryName();
}

} // namespace

QString signatureEntryName()
{
    return QStringLiteral("signature.ed25519");
}

SignatureCheck checkPackageSignature(const QList<PackageEntry> &entries, const QByteArray &publicKeyPem)
{
    const Key key = readKey(publicKeyPem, false);
    if (!key)
        return SignatureCheck::KeyUnusable;
    // Signature entries are counted first so that Missing means none at all; a second one or one
    // in the wrong place is Invalid.
    int signatures = 0;
    for (const PackageEntry &e : entries)
        signatures += isSignature(e) ? 1 : 0;
    if (signatures == 0)
        return SignatureCheck::Missing;
    // Exactly one, at the end: nothing may ride along unsigned.
    if (signatures > 1 || !isSignature(entries.last()) || entries.last().data.size() != kSignatureSize)
        return SignatureCheck::Invalid;

    QByteArray message;
    if (!signedMessage(entries.mid(0, entries.size() - 1), &message))
        return SignatureCheck::Invalid;
    const QByteArray &signature = entries.last().data;
    Context ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, hence the null arguments. EVP_DigestVerify can return 0 or
    // a negative value on failure, so only 1 counts as valid.
    const bool valid =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()), size_t(signature.size()),
                         reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size())) == 1;
    ERR_clear_error();
    return valid ? SignatureCheck::Valid : SignatureCheck::Invalid;
}

bool signPackageEntries(QList<PackageEntry> &entries, const QByteArray &privateKeyPem, QString *error)
{
    const Key key = readKey(privateKeyPem, true);
    if (!key) {
        *error = QStringLiteral("not an unencrypted Ed25519 private key in PEM form");
        return false;
    }
    // Work goes on in a copy that replaces entries only after signing has succeeded.
    QList<PackageEntry> content = entries;
    if (!content.isEmpty() && isSignature(content.last()))
        content.removeLast();
    for (const PackageEntry &e : content) {
        if (isSignature(e)) {
            *error = QStringLiteral("the package holds a %1 entry that is not its last").arg(signatureEntryName());
            return false;
        }
    }
    QByteArray message;
    if (!signedMessage(content, &message)) {
        *error = QStringLiteral("the entries cannot be packed");
        return false;
    }
    PackageEntry signature;
    signature.name = signatureEntryName();
    signature.data.resize(kSignatureSize);
    // Goes in as the room in the buffer and comes out as the bytes written, which must again be
    // 64.
    size_t length = size_t(kSignatureSize);
    Context ctx(EVP_MD_CTX_new());
    const bool signedOk =
        ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size())) == 1 &&
        length == size_t(kSignatureSize);
    ERR_clear_error();
    if (!signedOk) {
        *error = QStringLiteral("signing failed");
        return false;
    }
    content.append(signature);
    entries = content;
    return true;
}
