/*
 * Reads and writes the package container: a six-byte header with two flags, then a run of
 * checksummed entries that may be deflated and then encrypted with AES-256-CBC. Opening stacks
 * byte sources on one another, and the entry parser pulls from the top one, so decryption and
 * inflation happen as bytes are asked for. Building works on whole buffers in the opposite order:
 * pack, compress, encrypt. A source only refers to the data, cipher or source beneath it, which
 * must therefore outlive it. The entry checksums are what shows a wrong passphrase or digest when
 * the garbled bytes still parse.
 */
#include "packagecontainer.h"
#include "packagesettings.h"

#include <QFile>

#include <openssl/evp.h>
#include <zlib.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace {

constexpr int kHeaderSize = 6;
constexpr int kEntryFixed = 7;       // length, tag, name length
// An entry with a 5-byte name and 10 bytes of data takes 11 + 5 + 10 = 26 bytes.
constexpr int kEntryOverhead = 11;   // fixed part plus checksum
constexpr qint64 kMaxEntryData = INT_MAX - 64; // what a QByteArray can hold
constexpr int kCipherChunk = 256 * 1024;
constexpr int kInflateChunk = 64 * 1024;

uint32_t readLe32(const uint8_t *p)
{
    // Each byte is widened before its shift, since a top byte of 128 or more shifted by 24 would
    // not fit an int. The bytes 01 02 00 00 read as 513.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void appendLe32(QByteArray &out, uint32_t v)
{
    const char bytes[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
    out.append(bytes, 4);
}

// An empty name stands for the default digest; a name OpenSSL does not know gives null.
const EVP_MD *digestByName(const QString &digest)
{
    const QString name = digest.isEmpty() ? defaultPackageDigest() : digest;
    return EVP_get_digestbyname(name.toLatin1().constData());
}

// Archive bytes delivered piece by piece, so that decryption, inflation and
// the entry parse run over the payload once without intermediate copies.
class ArchiveSource
{
public:
    virtual ~ArchiveSource() = default;
    // Fills up to n bytes; fewer only at the end; -1 on a decoding error.
    virtual qint64 read(uint8_t *dst, qint64 n) = 0;
    // An upper bound of the bytes still to come.
    virtual qint64 remainingBound() const = 0;
};

// Hands out bytes of a buffer it neither copies nor owns, and moves its pointer and its count
// together.
class PlainSource : public ArchiveSource
{
public:
    PlainSource(const uint8_t *data, qint64 length) : m_data(data), m_left(length) {}
    qint64 read(uint8_t *dst, qint64 n) override
    {
        const qint64 take = std::min(n, m_left);
        if (take > 0)
            memcpy(dst, m_data, size_t(take));
        m_data += take;
        m_left -= take;
        return take;
    }
    qint64 remainingBound() const override { return m_left; }
    // Lets the inflater read the bytes in place.
    const uint8_t *takeAll(qint64 *length)
    {
        // The source is left empty, so a later read gives 0; from here on the taker keeps track of
        // the position.
        const uint8_t *p = m_data;
        *length = m_left;
        m_data += m_left;
        m_left = 0;
        return p;
    }

private:
    const uint8_t *m_data;
    qint64 m_left;
};

// Decrypts on demand through the cipher's own decryption state, so one PackageCipher can serve
// only one such source at a time.
class CipherSource : public ArchiveSource
{
public:
    // The 32 spare bytes are needed because a decrypting update can write up to one block more
    // than it was given.
    CipherSource(PackageCipher &cipher, const uint8_t *data, qint64 length)
        : m_cipher(cipher), m_in(data), m_inLeft(length), m_buffer(kCipherChunk + 32)
    {
        // A failure here is kept in m_ok and comes out as -1 from the first read.
        m_ok = m_cipher.beginDecrypt();
    }

    qint64 read(uint8_t *dst, qint64 n) override
    {
        if (!m_ok)
            return -1;
        qint64 done = 0;
        // Buffered bytes go out first, and new ones are decrypted only once the buffer is drained;
        // that keeps the order right when direct and buffered steps mix. A step may produce
        // nothing, because the cipher holds back the last block until it knows whether more
        // follows, so the loop simply goes round again.
        while (done < n) {
            if (m_pos < m_filled) {
                const qint64 take = std::min<qint64>(n - done, m_filled - m_pos);
                memcpy(dst + done, m_buffer.data() + m_pos, size_t(take));
                m_pos += int(take);
                done += take;
                continue;
            }
            if (m_finished)
                break;
            // Large reads are decrypted straight into the caller's buffer.
            const int chunk = int(std::min<qint64>(m_inLeft, kCipherChunk));
            // With a full chunk of 262144 bytes, the caller's buffer is used only if at least
            // 262176 bytes are still wanted. The final step has no chunk and always uses m_buffer.
            uint8_t *target = (chunk > 0 && n - done >= chunk + 32) ? dst + done : m_buffer.data();
            int produced = 0;
            if (chunk > 0) {
                if (!m_cipher.decryptUpdate(m_in, chunk, target, &produced)) {
                    m_ok = false;
                    return -1;
                }
                m_in += chunk;
                m_inLeft -= chunk;
            } else {
                // A wrongly padded last block is dropped, not reported.
                if (!m_cipher.decryptFinal(target, &produced))
                    produced = 0;
                m_finished = true;
            }
            // Bytes in m_buffer are not counted yet; the next round copies them out and counts
            // them there.
            if (target == m_buffer.data()) {
                m_pos = 0;
                m_filled = produced;
            } else {
                done += produced;
            }
        }
        return done;
    }

    // The 16 allows for the one block that the cipher may be holding back.
    qint64 remainingBound() const override { return m_inLeft + 16 + (m_filled - m_pos); }

private:
    PackageCipher &m_cipher;
    const uint8_t *m_in;
    qint64 m_inLeft;
    std::vector<uint8_t> m_buffer;
    int m_pos = 0;
    int m_filled = 0;
    bool m_finished = false;
    bool m_ok = false;
};

// Inflates a zlib stream on demand. The input comes either from m_direct, the caller's own bytes,
// or in pieces from the inner source through m_input; m_direct being set tells the two apart.
class InflateSource : public ArchiveSource
{
public:
    // Reads the compressed bytes from inner; a plain inner is read in place.
    explicit InflateSource(ArchiveSource &inner, PlainSource *plain) : m_inner(inner)
    {
        // inflateInit reads the allocator and input fields, so they have to be zero beforehand.
        memset(&m_stream, 0, sizeof m_stream);
        m_ok = inflateInit(&m_stream) == Z_OK;
        if (plain) {
            m_direct = plain->takeAll(&m_directLeft);
        } else {
            m_input.resize(kInflateChunk);
        }
    }
    ~InflateSource() override { inflateEnd(&m_stream); }

    qint64 read(uint8_t *dst, qint64 n) override
    {
        if (!m_ok)
            return -1;
        qint64 done = 0;
        while (done < n && !m_ended) {
            // At the end of the input refill succeeds with nothing added, so that inflate can
            // still deliver output it holds.
            if (m_stream.avail_in == 0 && !refill())
                return -1;
            // zlib counts in 32 bits, so a larger request is filled in several rounds.
            const uInt room = uInt(std::min<qint64>(n - done, UINT_MAX));
            m_stream.next_out = dst + done;
            m_stream.avail_out = room;
            const int rc = inflate(&m_stream, Z_NO_FLUSH);
            done += room - m_stream.avail_out;
            if (rc == Z_STREAM_END) {
                // Later reads then give 0, which unpackFrom takes as the end of the archive.
                m_ended = true;
            } else if (rc == Z_BUF_ERROR) {
                // This code means only that no progress was possible. It is an error once the
                // input is used up; otherwise the next round refills.
                if (m_stream.avail_in == 0 && m_innerDone) {
                    m_ok = false; // stream cut short
                    return -1;
                }
            } else if (rc != Z_OK) {
                m_ok = false;
                return -1;
            }
        }
        return done;
    }

    // Deflate cannot expand beyond about 1032:1, so the compressed bytes
    // still to come bound what a declared length can honestly claim.
    qint64 remainingBound() const override
    {
        if (m_ended)
            return 0;
        // The extra 1 MiB leaves room for output whose input has already been consumed. With 1000
        // bytes left the bound is 1040000 + 1048576 = 2088576.
        const qint64 input = (m_direct ? m_directLeft : m_inner.remainingBound()) + m_stream.avail_in;
        return input * 1040 + (1 << 20);
    }

private:
    bool refill()
    {
        if (m_direct) {
            if (m_directLeft == 0) {
                m_innerDone = true;
                return true;
            }
            const qint64 take = std::min<qint64>(m_directLeft, UINT_MAX);
            // zlib's field is not const, but inflate only reads its input.
            m_stream.next_in = const_cast<Bytef *>(m_direct);
            m_stream.avail_in = uInt(take);
            m_direct += take;
            m_directLeft -= take;
            return true;
        }
        const qint64 got = m_inner.read(m_input.data(), qint64(m_input.size()));
        if (got < 0) {
            // Remembered so that each later read fails too, instead of going on in the middle of a
            // broken stream.
            m_ok = false;
            return false;
        }
        if (got == 0)
            m_innerDone = true;
        m_stream.next_in = m_input.data();
        m_stream.avail_in = uInt(got);
        return true;
    }

    ArchiveSource &m_inner;
    z_stream m_stream;
    std::vector<uint8_t> m_input;
    const uint8_t *m_direct = nullptr;
    qint64 m_directLeft = 0;
    bool m_ok = false;
    bool m_ended = false;
    bool m_innerDone = false;
};

bool readData(ArchiveSource &source, uint32_t length, QByteArray &data)
{
    // A declared length beyond what the rest of the input can deliver is
    // refused before anything is allocated for it.
    if (length > kMaxEntryData || qint64(length) > source.remainingBound())
        return false;
    data.resize(int(length));
    // A short read and the -1 of a failed source both differ from `length` and are refused alike.
    return length == 0 || source.read(reinterpret_cast<uint8_t *>(data.data()), length) == length;
}

// TooLarge is kept apart from Damaged so that openPackage can name the limit in its message.
enum class Unpacked { Ok, Damaged, TooLarge };

// The archive's bytes are counted as they come: an entry that would take
// them past `limit` is refused from its header, before its data is
// allocated or inflated, so that memory stays within the limit whatever
// the entries claim.
Unpacked unpackFrom(ArchiveSource &source, QList<PackageEntry> &entries, qint64 limit)
{
    entries.clear();
    // Entries are gathered here and handed over only when the whole archive has passed, so on
    // failure the caller's list is empty rather than partly filled.
    QList<PackageEntry> parsed;
    qint64 consumed = 0;
    for (;;) {
        uint8_t fixed[kEntryFixed];
        const qint64 got = source.read(fixed, kEntryFixed);
        // Input that stops exactly between two entries is the regular end. An archive without
        // entries, a piece of 1 to 6 bytes or a decoding error falls through to Damaged.
        if (got == 0 && !parsed.isEmpty())
            break;
        if (got != kEntryFixed)
            return Unpacked::Damaged;
        const uint32_t length = readLe32(fixed);
        const int nameLength = fixed[6];
        // The name length is a single byte, so 255 is enough for whatever the input says.
        uint8_t name[255];
        if (source.read(name, nameLength) != nameLength)
            return Unpacked::Damaged;
        consumed += kEntryOverhead + nameLength;
        // With a limit of 100 and a 5-byte name, 16 bytes are counted first; a data length of 84
        // still passes and 85 is refused.
        if (consumed > limit || qint64(length) > limit - consumed)
            return Unpacked::TooLarge;
        consumed += length;

        PackageEntry entry;
        entry.tag = uint16_t(fixed[4] | fixed[5] << 8);
        entry.name = QString::fromLatin1(reinterpret_cast<const char *>(name), nameLength);
        if (!readData(source, length, entry.data))
            return Unpacked::Damaged;
        uint8_t stored[4];
        if (source.read(stored, 4) != 4)
            return Unpacked::Damaged;

        // The sum covers the fixed part, the name and the data in the order they are stored, as
        // packEntries computes it, but not the stored sum itself.
        EntryChecksumState sum;
        sum.update(fixed, kEntryFixed);
        sum.update(name, size_t(nameLength));
        sum.update(reinterpret_cast<const uint8_t *>(entry.data.constData()), size_t(entry.data.size()));
        if (sum.value() != readLe32(stored))
            return Unpacked::Damaged;
        parsed.append(std::move(entry));
    }
    entries = std::move(parsed);
    return Unpacked::Ok;
}

} // namespace

void EntryChecksumState::update(const uint8_t *data, size_t length)
{
    // Both sums only matter modulo 65536, so 32-bit wrap-around is harmless
    // and a block of k bytes can be folded in at once:
    // s2 += k*s1 + sum((k-i)*b[i]), s1 += sum(b[i]).
    uint32_t a = s1, b = s2;
#ifdef __SSE2__
    constexpr size_t kBlock = 16;
    const size_t blocks = length / kBlock;
    if (blocks > 0) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i weightsLow = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
        const __m128i weightsHigh = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
        __m128i sums = zero;     // running byte sum (s1 without a)
        __m128i prefixes = zero; // sum of the running byte sum before each block
        __m128i weighted = zero;
        for (size_t i = 0; i < blocks; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i * kBlock));
            // This must come before `sums` takes in the block: it needs the byte sum as it stood
            // before this block.
            prefixes = _mm_add_epi32(prefixes, sums);
            // _mm_sad_epu8 gives one sum for each half of the block, placed in 32-bit lanes 0 and
            // 2; that is why only those two lanes are added up below.
            sums = _mm_add_epi32(sums, _mm_sad_epu8(v, zero));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weightsLow));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weightsHigh));
        }
        alignas(16) uint32_t lanes[3][4];
        _mm_store_si128(reinterpret_cast<__m128i *>(lanes[0]), sums);
        _mm_store_si128(reinterpret_cast<__m128i *>(lanes[1]), prefixes);
        _mm_store_si128(reinterpret_cast<__m128i *>(lanes[2]), weighted);
        const uint32_t byteSum = lanes[0][0] + lanes[0][2];
        const uint32_t prefixSum = lanes[1][0] + lanes[1][2];
        const uint32_t weightSum = lanes[2][0] + lanes[2][1] + lanes[2][2] + lanes[2][3];
        // Two blocks of bytes that are all 1 give prefixSum 0 + 16 = 16 and weightSum 2 * 136 =
        // 272, so b grows by 32 * a + 256 + 272 = 32 * a + 528, and 528 is indeed 1 + 2 + ... +
        // 32.
        b += uint32_t(blocks * kBlock) * a + uint32_t(kBlock) * prefixSum + weightSum;
        a += byteSum;
        data += blocks * kBlock;
        length -= blocks * kBlock;
    }
#endif
    // Takes the bytes left after the last full block, or all of them without SSE2. Both ways must
    // give the same sums, or packages would depend on the build that made them.
    while (length--) {
        a += *data++;
        b += a;
    }
    // Written back so that the next update goes on from here; unpackFrom feeds one entry in three
    // pieces.
    s1 = a;
    s2 = b;
}

uint32_t entryChecksum(const uint8_t *data, size_t length)
{
    EntryChecksumState state;
    state.update(data, length);
    return state.value();
}

uint32_t entryChecksum(const QByteArray &data)
{
    return entryChecksum(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()));
}

// Everything is checked before the first byte is written, and `archive` is set only on success.
bool packEntries(const QList<PackageEntry> &entries, QByteArray &archive)
{
    qint64 total = 0;
    for (const PackageEntry &e : entries) {
        // The name length is stored in one byte.
        if (e.name.size() > 255)
            return false;
        // Names are stored as Latin-1, so a character beyond 0xFF could not be read back
        // unchanged.
        for (QChar c : e.name) {
            if (c.unicode() > 0xFF)
                return false;
        }
        total += kEntryOverhead + e.name.size() + e.data.size();
    }
    // Keeps the total within what the int sizes below can express.
    if (total > kMaxEntryData)
        return false;

    QByteArray out;
    out.reserve(int(total));
    for (const PackageEntry &e : entries) {
        const int start = out.size();
        appendLe32(out, uint32_t(e.data.size()));
        out.append(char(e.tag & 0xFF));
        out.append(char(e.tag >> 8));
        out.append(char(e.name.size()));
        out.append(e.name.toLatin1());
        out.append(e.data);
        // The sum is worked out before appendLe32 adds to `out`, so it covers this entry from
        // `start` up to the end of its data.
        appendLe32(out, entryChecksum(reinterpret_cast<const uint8_t *>(out.constData()) + start,
                                      size_t(out.size() - start)));
    }
    archive = out;
    return true;
}

bool unpackEntries(const QByteArray &archive, QList<PackageEntry> &entries)
{
    PlainSource source(reinterpret_cast<const uint8_t *>(archive.constData()), archive.size());
    // Nothing expands here, so the archive's own size is limit enough: intact entries cannot add
    // up to more.
    return unpackFrom(source, entries, archive.size()) == Unpacked::Ok;
}

PackageCipher::PackageCipher() = default;

PackageCipher::~PackageCipher()
{
    release();
}

// Works once per object; a second call after a success is refused. Key and IV both come from the
// passphrase and the digest alone and neither is stored in the package, so opening needs the same
// pair that building used.
bool PackageCipher::setKey(const QByteArray &passphrase, const QString &digest)
{
    if (m_keyed)
        return false;
    const EVP_MD *md = digestByName(digest);
    if (!md)
        return false;
    const int keyLength = EVP_BytesToKey(EVP_aes_256_cbc(), md, nullptr,
                                         reinterpret_cast<const unsigned char *>(passphrase.constData()),
                                         passphrase.size(), 1, m_key, m_iv);
    if (keyLength != 32)
        return false;
    m_encrypt = EVP_CIPHER_CTX_new();
    m_decrypt = EVP_CIPHER_CTX_new();
    if (!m_encrypt || !m_decrypt
        || EVP_EncryptInit_ex(m_encrypt, EVP_aes_256_cbc(), nullptr, m_key, m_iv) != 1
        || EVP_DecryptInit_ex(m_decrypt, EVP_aes_256_cbc(), nullptr, m_key, m_iv) != 1) {
        // Frees whichever context was created and wipes the key, so a failed call leaves nothing
        // behind.
        release();
        return false;
    }
    m_keyed = true;
    return true;
}

bool PackageCipher::encrypt(const QByteArray &in, QByteArray &out)
{
    // Leaves room for the padding, so that the size plus 16 stays within an int.
    if (!m_keyed || in.size() > INT_MAX - 32)
        return false;
    // Sets the context back to the IV; without it a second message would be chained to the one
    // before.
    if (EVP_EncryptInit_ex(m_encrypt, nullptr, nullptr, m_key, m_iv) != 1)
        return false;
    // Padding adds 1 to 16 bytes: 32 bytes become 48, and so do 33.
    QByteArray buffer(in.size() + 16, Qt::Uninitialized);
    int produced = 0, last = 0;
    auto *dst = reinterpret_cast<unsigned char *>(buffer.data());
    if (EVP_EncryptUpdate(m_encrypt, dst, &produced, reinterpret_cast<const unsigned char *>(in.constData()),
                          in.size()) != 1
        || EVP_EncryptFinal_ex(m_encrypt, dst + produced, &last) != 1)
        return false;
    buffer.resize(produced + last);
    out = buffer;
    return true;
}

bool PackageCipher::decrypt(const QByteArray &in, QByteArray &out)
{
    if (!beginDecrypt() || in.size() > INT_MAX - 32)
        return false;
    QByteArray buffer(in.size() + 16, Qt::Uninitialized);
    auto *dst = reinterpret_cast<uint8_t *>(buffer.data());
    int produced = 0, last = 0;
    if (!decryptUpdate(reinterpret_cast<const uint8_t *>(in.constData()), in.size(), dst, &produced))
        return false;
    // As in CipherSource, a badly padded end only loses its last block. The result is still true,
    // so a wrong key has to be recognised by the content.
    if (!decryptFinal(dst + produced, &last))
        last = 0;
    buffer.resize(produced + last);
    out = buffer;
    return true;
}

// Must come before the first decryptUpdate of each message, since it puts the context back to the
// IV. False without a key.
bool PackageCipher::beginDecrypt()
{
    return m_keyed && EVP_DecryptInit_ex(m_decrypt, nullptr, nullptr, m_key, m_iv) == 1;
}

// `out` needs room for `length` plus one 16-byte block. `produced` may be smaller than `length`,
// as the last block is held back for decryptFinal.
bool PackageCipher::decryptUpdate(const uint8_t *in, int length, uint8_t *out, int *produced)
{
    *produced = 0;
    return m_keyed && EVP_DecryptUpdate(m_decrypt, out, produced, in, length) == 1;
}

// Ends the message and releases the block held back; false if its padding is wrong or the input
// was not a multiple of 16 bytes.
bool PackageCipher::decryptFinal(uint8_t *out, int *produced)
{
    *produced = 0;
    return m_keyed && EVP_DecryptFinal_ex(m_decrypt, out, produced) == 1;
}

// Can run more than once: the pointers are set to null, and freeing a null context does nothing.
// The destructor relies on this after setKey has failed.
void PackageCipher::release()
{
    EVP_CIPHER_CTX_free(m_encrypt);
    EVP_CIPHER_CTX_free(m_decrypt);
    m_encrypt = nullptr;
    m_decrypt = nullptr;
    m_keyed = false;
    // Unlike a plain memset, this is not optimised away when the object is about to go.
    OPENSSL_cleanse(m_key, sizeof m_key);
    OPENSSL_cleanse(m_iv, sizeof m_iv);
}

// `data` is written only on success and `error` only on failure; `error` must not be null.
bool readPackageFile(const QString &path, QByteArray *data, QString *error, qint64 limit)
{
    const QString mib = QString::number(limit >> 20);
    // Non-blocking open, so that a FIFO is refused instead of waited on.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // The open descriptor is examined rather than the path, so the checks and the read concern the
    // same file even if the path is replaced in between.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("cannot read %1: not a regular file").arg(path);
        return false;
    }
    if (st.st_size > limit) {
        ::close(fd);
        *error = QStringLiteral("cannot read %1: larger than the limit of %2 MiB").arg(path, mib);
        return false;
    }
    QFile file;
    // Once this succeeds, `file` owns the descriptor and closes it on every return below; until
    // then each failure has to close it by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // One byte more than its size tells a file that grew meanwhile.
    QByteArray bytes = file.read(st.st_size + 1);
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    if (bytes.size() > st.st_size) {
        *error = QStringLiteral("cannot read %1: it changed while being read").arg(path);
        return false;
    }
    *data = std::move(bytes);
    return true;
}

// An empty name is accepted if the default digest is known.
bool isPackageDigest(const QString &digest)
{
    return digestByName(digest) != nullptr;
}

QString packageSizeText(qint64 bytes)
{
    // 5242880 gives "5 MiB", while 5242881 is written out in bytes so that no rounded figure is
    // shown.
    if (bytes >= (1 << 20) && bytes % (1 << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    return QStringLiteral("%1 bytes").arg(bytes);
}

bool openPackage(const QString &passphrase, const QByteArray &file, QList<PackageEntry> &entries,
                 const QString &digest, QString *error, qint64 unpackedLimit)
{
    entries.clear();
    // The result is always false, so a failure can be returned in one step. The limit matters only
    // for TooLarge, which is why the other calls pass 0.
    const auto refuse = [error](Unpacked why, qint64 limit) {
        if (error)
            *error = why == Unpacked::TooLarge
                ? QStringLiteral("it unpacks to more than the limit of %1").arg(packageSizeText(limit))
                : QStringLiteral("not a package, damaged, or another passphrase or digest");
        return false;
    };
    // At least one byte of payload has to follow the header.
    if (file.size() < kHeaderSize + 1 || !file.startsWith("NVFP"))
        return refuse(Unpacked::Damaged, 0);
    const uint8_t encrypted = uint8_t(file[4]);
    const uint8_t compressed = uint8_t(file[5]);
    if (encrypted > 1 || compressed > 1)
        return refuse(Unpacked::Damaged, 0);

    const auto *payload = reinterpret_cast<const uint8_t *>(file.constData()) + kHeaderSize;
    const qint64 payloadLength = file.size() - kHeaderSize;
    // Declared before the sources because `decrypted` keeps a reference to it and must be
    // destroyed first.
    PackageCipher cipher;
    PlainSource plain(payload, payloadLength);
    std::unique_ptr<CipherSource> decrypted;
    ArchiveSource *source = &plain;
    if (encrypted) {
        if (!cipher.setKey(passphrase.toUtf8(), digest))
            return refuse(Unpacked::Damaged, 0);
        decrypted.reset(new CipherSource(cipher, payload, payloadLength));
        source = decrypted.get();
    }
    Unpacked result;
    if (compressed) {
        // Only an unencrypted payload can be inflated in place; an encrypted one has to be pulled
        // through the cipher source.
        InflateSource inflated(*source, encrypted ? nullptr : &plain);
        result = unpackFrom(inflated, entries, unpackedLimit);
    } else {
        result = unpackFrom(*source, entries, unpackedLimit);
    }
    // After a success `error` is left as it was.
    return result == Unpacked::Ok || refuse(result, unpackedLimit);
}

bool buildPackage(const QString &passphrase, const QList<PackageEntry> &entries, QByteArray &file,
                  int encrypt, int compress, const QString &digest)
{
    // The flags go into the header as they are, and openPackage accepts only 0 and 1 there.
    if ((encrypt != 0 && encrypt != 1) || (compress != 0 && compress != 1))
        return false;
    QByteArray payload;
    if (!packEntries(entries, payload))
        return false;
    // Compression has to come first: encrypted bytes hardly shrink, and openPackage decrypts
    // before it inflates.
    if (compress) {
        // The worst case for this input, so the buffer is large enough for compress2; it must also
        // fit the int size of a QByteArray.
        uLongf length = compressBound(uLong(payload.size()));
        if (length > uLongf(INT_MAX))
            return false;
        QByteArray packed(int(length), Qt::Uninitialized);
        if (compress2(reinterpret_cast<Bytef *>(packed.data()), &length,
                      reinterpret_cast<const Bytef *>(payload.constData()), uLong(payload.size()),
                      Z_DEFAULT_COMPRESSION) != Z_OK)
            return false;
        // compress2 has replaced `length` with the size actually used.
        packed.resize(int(length));
        payload = packed;
    }
    if (encrypt) {
        PackageCipher cipher;
        QByteArray sealed;
        if (!cipher.setKey(passphrase.toUtf8(), digest) || !cipher.encrypt(payload, sealed))
            return false;
        payload = sealed;
    }
    QByteArray out("NVFP");
    out.append(char(encrypt));
    out.append(char(compress));
    out.append(payload);
    // Assigned last, so a failure above leaves the caller's `file` unchanged.
    file = out;
    return true;
}
