#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// The largest package file, the largest file put into one, and the most its
// entries may unpack to: many times any real package (about 16 MiB
// unpacked), and small enough to hold in memory with its decoded copies.
constexpr qint64 kPackageMaxBytes = qint64(256) << 20;

// Reads a regular file of at most `limit` bytes whole; a FIFO or device is
// refused instead of blocking or reading without end. The error names the
// file and the limit.
bool readPackageFile(const QString &path, QByteArray *data, QString *error, qint64 limit = kPackageMaxBytes);

// Whether OpenSSL knows the digest name (empty: the deployment default).
bool isPackageDigest(const QString &digest);

// One named file of a firmware package.
struct PackageEntry
{
    uint16_t tag = 0;
    QString name;
    QByteArray data;

    bool operator==(const PackageEntry &other) const
    {
        return tag == other.tag && name == other.name && data == other.data;
    }
};

// Running form of the entry checksum, so that it can follow streamed data.
struct EntryChecksumState
{
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    void update(const uint8_t *data, size_t length);
    uint32_t value() const { return ((s2 & 0xFFFFu) << 16) | (s1 & 0xFFFFu); }
};

uint32_t entryChecksum(const uint8_t *data, size_t length);
uint32_t entryChecksum(const QByteArray &data);

// Archive bytes of the entries. Fails for a name that is longer than 255
// characters or holds characters outside Latin-1 (one byte per character).
bool packEntries(const QList<PackageEntry> &entries, QByteArray &archive);
// Entries of an archive; on failure the list is left empty.
bool unpackEntries(const QByteArray &archive, QList<PackageEntry> &entries);

// AES-256-CBC with key and IV derived from the passphrase; every buffer is
// processed from the IV on its own.
class PackageCipher
{
public:
    PackageCipher();
    ~PackageCipher();
    PackageCipher(const PackageCipher &) = delete;
    PackageCipher &operator=(const PackageCipher &) = delete;

    // digest: an OpenSSL digest name; empty takes the deployment default.
    bool setKey(const QByteArray &passphrase, const QString &digest = QString());
    bool isKeyed() const { return m_keyed; }

    bool encrypt(const QByteArray &in, QByteArray &out);
    // A last block that does not unpad is not reported: the bytes produced
    // so far are returned and the caller's own checks reject them.
    bool decrypt(const QByteArray &in, QByteArray &out);

    // Piecewise decryption of one buffer: begin, any number of updates
    // (each may produce up to length + 16 bytes), final (up to 16 bytes;
    // false when the padding is wrong).
    bool beginDecrypt();
    bool decryptUpdate(const uint8_t *in, int length, uint8_t *out, int *produced);
    bool decryptFinal(uint8_t *out, int *produced);

    void release();

private:
    EVP_CIPHER_CTX *m_encrypt = nullptr;
    EVP_CIPHER_CTX *m_decrypt = nullptr;
    bool m_keyed = false;
    uint8_t m_key[32] = {};
    uint8_t m_iv[16] = {};
};

// digest: an OpenSSL digest name for the key derivation; empty takes the
// deployment default (see packagesettings.h). The entries' archive may hold
// at most unpackedLimit bytes (compression can turn a few megabytes into
// gigabytes): a package that would unpack to more is refused as soon as an
// entry's header shows it, before that entry is inflated. error (if given)
// says why a package was refused, for a message that also names the file.
bool openPackage(const QString &passphrase, const QByteArray &file, QList<PackageEntry> &entries,
                 const QString &digest = QString(), QString *error = nullptr,
                 qint64 unpackedLimit = kPackageMaxBytes);

// A byte count as the messages give it: whole MiB as such, else bytes.
QString packageSizeText(qint64 bytes);
bool buildPackage(const QString &passphrase, const QList<PackageEntry> &entries, QByteArray &file,
                  int encrypt, int compress, const QString &digest = QString());
