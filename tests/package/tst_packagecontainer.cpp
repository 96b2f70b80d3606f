/*
 * Checks building and opening of NVFP packages: a four-byte magic, an encrypt flag, a compress
 * flag, then an archive of checksummed entries that may be deflated and then encrypted. Packages
 * come from three sources: the program's own builder, a second writer in this file made of small
 * byte helpers, and the openssl command, so that an error shared by builder and reader still
 * shows. Damaged, cut, wrongly keyed and oversized input has to be refused with the caller's entry
 * list left empty. The largest inputs are opened in a child process with limited memory.
 */
#include <QtTest>

#include "limitedrun.h"
#include "packagebomb.h"
#include "packagecontainer.h"
#include "packagesettings.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <zlib.h>

namespace {

const QString kPass = QStringLiteral("testpwd");

QByteArray randomBytes(int n, quint32 seed)
{
    // The generator is seeded by the caller, so a row gets the same bytes on each run and a
    // failure can be repeated.
    QRandomGenerator gen(seed);
    QByteArray out(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        out[i] = char(gen.generate() & 0xFF);
    return out;
}

// The checksum as its definition states it, byte by byte.
uint32_t referenceChecksum(const QByteArray &b)
{
    // s1 is the sum of the bytes and s2 the sum of the successive s1 values, so s2 also depends on
    // the order of the bytes. For "abc" s1 goes 97, 195, 294 (0x126) and s2 goes 97, 292, 586
    // (0x24A), which gives 0x024A0126.
    uint32_t s1 = 0, s2 = 0;
    for (char c : b) {
        s1 = (s1 + uint8_t(c)) % 65536;
        s2 = (s2 + s1) % 65536;
    }
    return s2 * 65536 + s1;
}

// An independent writer of one archive entry.
QByteArray rawEntry(const QByteArray &name, const QByteArray &data, uint16_t tag, int checksumDelta = 0)
{
    // Layout: four bytes of data size, low byte first, two bytes of tag, low byte first, one byte
    // of name length, the name, the data, and four bytes of checksum. An entry thus takes 11 bytes
    // more than its name and data. The length byte holds at most 255, so callers must keep names
    // within that.
    QByteArray e;
    const uint32_t n = uint32_t(data.size());
    e.append(char(n & 0xFF)).append(char((n >> 8) & 0xFF)).append(char((n >> 16) & 0xFF)).append(char(n >> 24));
    e.append(char(tag & 0xFF)).append(char(tag >> 8)).append(char(name.size()));
    e.append(name).append(data);
    // The sum covers the size, tag and name length as well as the name and data. A nonzero delta
    // makes an entry that is well formed except for its checksum.
    const uint32_t sum = referenceChecksum(e) + uint32_t(checksumDelta);
    e.append(char(sum & 0xFF)).append(char((sum >> 8) & 0xFF)).append(char((sum >> 16) & 0xFF)).append(char(sum >> 24));
    return e;
}

QByteArray plainPackage(const QByteArray &archive)
{
    // The explicit length 6 keeps the two zero flag bytes, which would otherwise end the string
    // after the magic.
    return QByteArray("NVFP\0\0", 6) + archive;
}

QByteArray zlibCompress(const QByteArray &in)
{
    // len goes in as the room available and comes back as the length written, hence the final
    // resize.
    uLongf len = compressBound(uLong(in.size()));
    QByteArray out(int(len), Qt::Uninitialized);
    compress(reinterpret_cast<Bytef *>(out.data()), &len, reinterpret_cast<const Bytef *>(in.constData()),
             uLong(in.size()));
    out.resize(int(len));
    return out;
}

PackageEntry entry(const QString &name, const QByteArray &data, uint16_t tag)
{
    PackageEntry e;
    e.name = name;
    e.data = data;
    e.tag = tag;
    return e;
}

} // namespace

// The alias and its metatype let an entry list be a column of a test table. The macro has to stand
// outside any namespace.
typedef QList<PackageEntry> Entries;
Q_DECLARE_METATYPE(Entries)

class TestPackageContainer : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: the one ending in _data fills a table and its partner runs once
    // per row. Renaming just one of the two breaks the pair.
    void checksum_data();
    void checksum();
    void roundTrip_data();
    void roundTrip();
    void rejected_data();
    void rejected();
    void accepted_data();
    void accepted();
    void everyBitOfNameAndData();
    void everyTruncation_data();
    void everyTruncation();
    void wrongKey_data();
    void wrongKey();
    void buildArguments_data();
    void buildArguments();
    void cipherKeying();
    void madeWithOpensslTool_data();
    void madeWithOpensslTool();
    void unpackedLimit_data();
    void unpackedLimit();
    void bomb_data();
    void bomb();
};

void TestPackageContainer::checksum_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one") << QByteArray("\xff", 1);
    QTest::newRow("15") << randomBytes(15, 1);
    QTest::newRow("16") << randomBytes(16, 2);
    QTest::newRow("17") << randomBytes(17, 3);
    // 70000 bytes of 255 add up to 17,850,000, so both halves of the checksum pass 65536 many
    // times.
    QTest::newRow("all ff 70000") << QByteArray(70000, char(0xFF));
    QTest::newRow("random 100003") << randomBytes(100003, 4);
}

void TestPackageContainer::checksum()
{
    QFETCH(QByteArray, data);
    QCOMPARE(entryChecksum(data), referenceChecksum(data));
    // Fed in uneven pieces the running form gives the same value.
    EntryChecksumState state;
    // The pieces grow as 1, 4, 13, 40 and so on, so their ends fall at varied offsets and the
    // state has to carry over correctly between updates. The last piece is cut to what remains.
    int at = 0, step = 1;
    while (at < data.size()) {
        const int n = std::min(step, data.size() - at);
        state.update(reinterpret_cast<const uint8_t *>(data.constData()) + at, size_t(n));
        at += n;
        step = step * 3 + 1;
    }
    QCOMPARE(state.value(), referenceChecksum(data));
    QCOMPARE(entryChecksum(QByteArray("abc")), 0x024A0126u);
}

void TestPackageContainer::roundTrip_data()
{
    QTest::addColumn<int>("encrypt");
    QTest::addColumn<int>("compress");
    QTest::addColumn<Entries>("entries");

    // The edges of the entry format: no data, the longest name the length byte can hold (255), a
    // name with a Latin-1 letter beyond ASCII, an empty name, and tags with the top bit or all
    // bits set.
    const Entries mixed = {
        entry(QStringLiteral("packageinfo.json"), QByteArray("{\"packagetype\":\"upgrade\"}"), 0x0001),
        entry(QStringLiteral("empty.bin"), QByteArray(), 0xFFFF),
        entry(QString(255, QLatin1Char('n')), randomBytes(4097, 7), 0x8000),
        entry(QStringLiteral("caf\u00e9"), randomBytes(16, 8), 0),
        entry(QString(), QByteArray("x"), 0x1234),
    };
    const Entries large = {entry(QStringLiteral("fpga.bin"), randomBytes(3 << 20, 9), 2)};
    for (int e = 0; e < 2; ++e) {
        for (int c = 0; c < 2; ++c) {
            const QByteArray tag = QByteArray("e") + char('0' + e) + " c" + char('0' + c);
            QTest::newRow(tag + " mixed") << e << c << mixed;
            QTest::newRow(tag + " large") << e << c << large;
        }
    }
}

void TestPackageContainer::roundTrip()
{
    QFETCH(int, encrypt);
    QFETCH(int, compress);
    QFETCH(Entries, entries);

    QByteArray file;
    QVERIFY(buildPackage(kPass, entries, file, encrypt, compress));
    QVERIFY(file.startsWith("NVFP"));
    QCOMPARE(int(file[4]), encrypt);
    QCOMPARE(int(file[5]), compress);
    // Only with both flags off is the archive visible in the file, so just this case can be
    // compared byte for byte with the second writer.
    if (!encrypt && !compress) {
        QByteArray archive;
        for (const PackageEntry &e : entries)
            archive += rawEntry(e.name.toLatin1(), e.data, e.tag);
        QCOMPARE(file.mid(6), archive);
    }
    Entries opened;
    QVERIFY(openPackage(kPass, file, opened));
    QCOMPARE(opened.size(), entries.size());
    for (int i = 0; i < entries.size(); ++i)
        QVERIFY2(opened[i] == entries[i], qPrintable(entries[i].name.left(20)));
}

void TestPackageContainer::rejected_data()
{
    QTest::addColumn<QByteArray>("file");
    const QByteArray one = rawEntry("a", "data", 7);

    QTest::newRow("empty file") << QByteArray();
    // A bare header is refused: an archive needs at least one entry.
    QTest::newRow("six bytes") << QByteArray("NVFP\0\0", 6);
    QTest::newRow("seven bytes") << QByteArray("NVFP\0\0x", 7);
    QTest::newRow("wrong magic") << QByteArray("NVFQ\0\0", 6) + one;
    QTest::newRow("encrypt flag 2") << QByteArray("NVFP\x02\0", 6) + one;
    QTest::newRow("encrypt flag ff") << QByteArray("NVFP\xff\0", 6) + one;
    QTest::newRow("compress flag 2") << QByteArray("NVFP\0\x02", 6) + one;
    QTest::newRow("compress flag ff") << QByteArray("NVFP\0\xff", 6) + one;
    // The smallest entry, without name or data, takes 11 bytes, so 1 to 10 bytes after a good
    // entry can't form another one. With 11 they can, as a row of accepted_data shows.
    for (int extra = 1; extra <= 10; ++extra)
        QTest::newRow(qPrintable(QStringLiteral("%1 stray bytes").arg(extra)))
            << plainPackage(one + QByteArray(extra, '\0'));
    QTest::newRow("checksum off by one") << plainPackage(rawEntry("a", "data", 7, 1));
    // The delta 0x10000 changes the upper half of the checksum, where the row before changes the
    // lower half. The good first entry must not be handed out either.
    QTest::newRow("second entry bad") << plainPackage(one + rawEntry("b", "x", 0, 0x10000));
    QByteArray huge = one;
    // The first four bytes are the data size, here 0xFFFFFFFF. Adding the 11 bytes of overhead to
    // it in 32 bits would wrap round to a small number.
    huge[0] = char(0xFF);
    huge[1] = char(0xFF);
    huge[2] = char(0xFF);
    huge[3] = char(0xFF);
    QTest::newRow("declared 4 GiB") << plainPackage(huge);
    QByteArray longer = one;
    // The real data has 4 bytes. With 5 declared, the checksum would end one byte after the file.
    longer[0] = char(5);
    QTest::newRow("runs past end by one") << plainPackage(longer);
    QByteArray name = one;
    // Byte 6 is the name length; 200 reaches far beyond this 16-byte entry.
    name[6] = char(200);
    QTest::newRow("name past end") << plainPackage(name);
    QTest::newRow("zlib garbage") << QByteArray("NVFP\0\x01", 6) + randomBytes(100, 3);
    // The stream itself is valid, but it inflates to an archive without entries.
    QTest::newRow("zlib of empty archive") << QByteArray("NVFP\0\x01", 6) + zlibCompress(QByteArray());
    QTest::newRow("zlib cut short") << QByteArray("NVFP\0\x01", 6) + zlibCompress(one).left(8);
    QByteArray bigClaim = rawEntry("big", "z", 0);
    // The size was 1; clearing byte 0 and setting byte 3 makes it 0x70000000, while the inflated
    // archive holds only 15 bytes.
    bigClaim[0] = char(0);
    bigClaim[3] = char(0x70);
    QTest::newRow("zlib declared 1.8 GiB") << QByteArray("NVFP\0\x01", 6) + zlibCompress(bigClaim);
    // The cipher works in blocks of 16 bytes, and 33 is one more than two blocks.
    QTest::newRow("cipher text not block sized") << QByteArray("NVFP\x01\0", 6) + randomBytes(33, 5);
}

void TestPackageContainer::rejected()
{
    QFETCH(QByteArray, file);
    // The list starts with an old entry to show that a failed open empties it, so a caller can't
    // mistake earlier contents for the package's.
    Entries entries = {entry(QStringLiteral("stale"), "old", 1)};
    QVERIFY(!openPackage(kPass, file, entries));
    QVERIFY(entries.isEmpty());
}

void TestPackageContainer::accepted_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("count");
    const QByteArray one = rawEntry("a", "data", 7);
    QTest::newRow("single") << plainPackage(one) << 1;
    QTest::newRow("zero length data") << plainPackage(rawEntry("empty", QByteArray(), 3)) << 1;
    // Eleven bytes after an entry are a further (empty, unnamed) entry.
    QTest::newRow("eleven bytes form an entry") << plainPackage(one + rawEntry(QByteArray(), QByteArray(), 0)) << 2;
    // Bytes after the end of the zlib stream are ignored, whereas the same bytes after a plain
    // archive would be refused as a broken entry.
    QTest::newRow("zlib then padding") << QByteArray("NVFP\0\x01", 6) + zlibCompress(one) + "tail" << 1;
}

void TestPackageContainer::accepted()
{
    QFETCH(QByteArray, file);
    QFETCH(int, count);
    Entries entries;
    QVERIFY(openPackage(kPass, file, entries));
    QCOMPARE(entries.size(), count);
    QCOMPARE(entries[0].name.isEmpty(), false);
}

void TestPackageContainer::everyBitOfNameAndData()
{
    const QByteArray good = rawEntry("name", "payload", 0x55);
    Entries entries;
    QVERIFY(openPackage(kPass, plainPackage(good), entries));
    // Bytes 7.. hold the name and the data.
    for (int byte = 7; byte < good.size() - 4; ++byte) {
        // Flipping one bit changes a byte by 1 to 128, which always changes the sum of the bytes
        // modulo 65536, so the checksum can't miss it. The name and data have 4 + 7 bytes, which
        // makes 88 damaged packages.
        for (int bit = 0; bit < 8; ++bit) {
            QByteArray bad = good;
            bad[byte] = char(bad[byte] ^ (1 << bit));
            QVERIFY2(!openPackage(kPass, plainPackage(bad), entries), qPrintable(QString::number(byte)));
        }
    }
}

void TestPackageContainer::everyTruncation_data()
{
    QTest::addColumn<int>("encrypt");
    QTest::addColumn<int>("compress");
    QTest::newRow("plain") << 0 << 0;
    QTest::newRow("compressed") << 0 << 1;
    QTest::newRow("encrypted") << 1 << 0;
    QTest::newRow("both") << 1 << 1;
}

void TestPackageContainer::everyTruncation()
{
    QFETCH(int, encrypt);
    QFETCH(int, compress);
    const Entries in = {entry(QStringLiteral("a.bin"), randomBytes(300, 11), 1),
                        entry(QStringLiteral("b.bin"), randomBytes(40, 12), 2)};
    QByteArray file;
    QVERIFY(buildPackage(kPass, in, file, encrypt, compress));
    Entries out;
    // Only a plain archive cut exactly after its first entry is still whole.
    const int firstEnd = 6 + 11 + 5 + 300;
    for (int len = 0; len < file.size(); ++len) {
        // The header, the 11 bytes of overhead, the 5-letter name and 300 bytes of data end at
        // 322. A cut there leaves one complete entry, and the plain format has no entry count or
        // total length that would reveal the missing second one. Compression or encryption spans
        // the whole archive, so there every cut has to fail.
        const bool whole = !encrypt && !compress && len == firstEnd;
        QVERIFY2(openPackage(kPass, file.left(len), out) == whole, qPrintable(QString::number(len)));
        QCOMPARE(out.size(), whole ? 1 : 0);
    }
    QVERIFY(openPackage(kPass, file, out));
}

void TestPackageContainer::wrongKey_data()
{
    QTest::addColumn<int>("compress");
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<QString>("digest");
    // Differs from the right passphrase in the last letter only. Without compression there is no
    // zlib stream to fail, so the refusal has to come from the decryption or from the entries
    // themselves.
    QTest::newRow("uncompressed, other passphrase") << 0 << "testpwe" << QString();
    QTest::newRow("compressed, other passphrase") << 1 << "otherpw" << QString();
    QTest::newRow("uncompressed, other digest") << 0 << kPass << "md5";
    QTest::newRow("compressed, other digest") << 1 << kPass << "sha1";
    QTest::newRow("unknown digest") << 1 << kPass << "no-such-digest";
}

void TestPackageContainer::wrongKey()
{
    QFETCH(int, compress);
    QFETCH(QString, passphrase);
    QFETCH(QString, digest);
    const Entries in = {entry(QStringLiteral("a.bin"), randomBytes(1000, 13), 1)};
    QByteArray file;
    QVERIFY(buildPackage(kPass, in, file, 1, compress, QStringLiteral("sha256")));
    Entries out;
    QVERIFY(!openPackage(passphrase, file, out, digest));
    QVERIFY(out.isEmpty());
    // The same file opens with the right passphrase and digest, so the refusal above was due to
    // the key and not to a bad package.
    QVERIFY(openPackage(kPass, file, out, QStringLiteral("sha256")));
}

void TestPackageContainer::buildArguments_data()
{
    QTest::addColumn<int>("encrypt");
    QTest::addColumn<int>("compress");
    QTest::addColumn<Entries>("entries");
    const Entries ok = {entry(QStringLiteral("a"), "x", 0)};
    QTest::newRow("encrypt 2") << 2 << 0 << ok;
    QTest::newRow("encrypt -1") << -1 << 1 << ok;
    QTest::newRow("compress 2") << 1 << 2 << ok;
    // One more than the length byte can hold; cut to a byte, 256 would be stored as 0.
    QTest::newRow("name of 256") << 0 << 0 << Entries{entry(QString(256, QLatin1Char('a')), "x", 0)};
    // The euro sign has no Latin-1 code, so the name can't be stored one byte per character.
    QTest::newRow("name beyond Latin-1") << 0 << 0 << Entries{entry(QStringLiteral("\u20ac.bin"), "x", 0)};
}

void TestPackageContainer::buildArguments()
{
    QFETCH(int, encrypt);
    QFETCH(int, compress);
    QFETCH(Entries, entries);
    QByteArray file("untouched");
    QVERIFY(!buildPackage(kPass, entries, file, encrypt, compress));
    // A failed build leaves the output as it was, unlike a failed open, which empties its list.
    QCOMPARE(file, QByteArray("untouched"));
}

void TestPackageContainer::cipherKeying()
{
    PackageCipher cipher;
    QByteArray out;
    QVERIFY(!cipher.encrypt("abc", out));
    QVERIFY(cipher.setKey(kPass.toUtf8(), QStringLiteral("sha256")));
    // A keyed cipher refuses a second key, even the same one, until release() is called.
    QVERIFY(!cipher.setKey(kPass.toUtf8(), QStringLiteral("sha256")));
    QByteArray sealed, opened;
    QVERIFY(cipher.encrypt("some bytes", sealed));
    // Ten bytes are padded to one full block of 16.
    QCOMPARE(sealed.size(), 16);
    // Each call starts again from the IV.
    QByteArray again;
    QVERIFY(cipher.encrypt("some bytes", again));
    QCOMPARE(again, sealed);
    QVERIFY(cipher.decrypt(sealed, opened));
    QCOMPARE(opened, QByteArray("some bytes"));
    // A damaged last block is not an error of the decrypt step.
    QByteArray damaged = sealed;
    // The block may now decrypt to anything, yet decrypt() reports success here. Callers must
    // therefore rely on the checks of the archive to notice damage or a wrong key.
    damaged[15] = char(damaged[15] ^ 1);
    QVERIFY(cipher.decrypt(damaged, opened));
    cipher.release();
    QVERIFY(!cipher.isKeyed());
    QVERIFY(cipher.setKey(kPass.toUtf8(), QStringLiteral("sha256")));

    PackageCipher unknown;
    QVERIFY(!unknown.setKey(kPass.toUtf8(), QStringLiteral("no-such-digest")));
}

void TestPackageContainer::madeWithOpensslTool_data()
{
    QTest::addColumn<int>("compress");
    QTest::addColumn<QString>("digest");
    QTest::newRow("compressed sha256") << 1 << "sha256";
    QTest::newRow("plain md5") << 0 << "md5";
    QTest::newRow("compressed deployment digest") << 1 << defaultPackageDigest();
}

void TestPackageContainer::madeWithOpensslTool()
{
    QFETCH(int, compress);
    QFETCH(QString, digest);
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        QSKIP("openssl command not installed");
    const QByteArray data = randomBytes(5000, 21);
    // The tag 0x0203 has two different bytes, so reading it in the wrong order would give 0x0302
    // and fail below.
    QByteArray archive = rawEntry("packageinfo.json", "{}", 1) + rawEntry("app.bin", data, 0x0203);
    if (compress)
        archive = zlibCompress(archive);

    QProcess enc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KITE_TEST_PASS"), kPass);
    enc.setProcessEnvironment(env);
    // Without -nosalt the tool would put a salt header before the cipher text and derive another
    // key on each run, while a package has its cipher text directly after the six header bytes.
    // -md selects the digest that turns the passphrase into the key and IV. The passphrase goes
    // through the environment, so it is not in the argument list.
    enc.start(openssl, {QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-nosalt"),
                        QStringLiteral("-md"), digest, QStringLiteral("-pass"), QStringLiteral("env:KITE_TEST_PASS")});
    QVERIFY(enc.waitForStarted());
    enc.write(archive);
    // The tool reads until its input ends; with the channel left open it would never finish.
    enc.closeWriteChannel();
    QVERIFY(enc.waitForFinished());
    QCOMPARE(enc.exitCode(), 0);
    const QByteArray file = QByteArray("NVFP\x01", 5) + char(compress) + enc.readAllStandardOutput();

    Entries out;
    QVERIFY(openPackage(kPass, file, out, digest));
    QCOMPARE(out.size(), 2);
    QCOMPARE(out[1].name, QStringLiteral("app.bin"));
    QCOMPARE(out[1].tag, uint16_t(0x0203));
    QCOMPARE(out[1].data, data);
}

void TestPackageContainer::unpackedLimit_data()
{
    QTest::addColumn<int>("compress");
    QTest::addColumn<qint64>("slack"); // limit minus the archive's size
    QTest::addColumn<bool>("opens");
    for (int compress : {0, 1}) {
        const char *kind = compress ? "compressed" : "plain";
        QTest::addRow("%s, limit of the archive's size", kind) << compress << qint64(0) << true;
        QTest::addRow("%s, one byte short", kind) << compress << qint64(-1) << false;
        // The checksum takes the last four bytes, so this limit still has room for all names and
        // data. It must be refused all the same, because the bound counts the whole archive.
        QTest::addRow("%s, short by the last checksum", kind) << compress << qint64(-4) << false;
    }
}

// The bound is on the archive's bytes, whether or not they were inflated.
void TestPackageContainer::unpackedLimit()
{
    QFETCH(int, compress);
    QFETCH(qint64, slack);
    QFETCH(bool, opens);
    const Entries in = {entry(QStringLiteral("a.bin"), randomBytes(3000, 41), 1),
                        entry(QStringLiteral("b.bin"), QByteArray(5000, 'b'), 2)};
    QByteArray archive, file;
    // Packed separately just to learn the archive's size: 11 + 5 + 3000 and 11 + 5 + 5000 make
    // 8032 bytes. A limit of 8032 opens the package; 8031 and 8028 do not.
    QVERIFY(packEntries(in, archive));
    QVERIFY(buildPackage(kPass, in, file, 1, compress));
    Entries out;
    QString error;
    QCOMPARE(openPackage(kPass, file, out, QString(), &error, archive.size() + slack), opens);
    QCOMPARE(out.isEmpty(), !opens);
    if (opens)
        QCOMPARE(out, in);
    else
        QCOMPARE(error, QStringLiteral("it unpacks to more than the limit of %1 bytes").arg(archive.size() + slack));
}

void TestPackageContainer::bomb_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("opens");
    const qint64 mib = 1 << 20;
    // The builder makes valid packages: this one is within the limit.
    QTest::newRow("two entries of 8 MiB") << 2 << 8 * mib << true << true;
    QTest::newRow("one entry of 1 GiB") << 1 << 1024 * mib << false << false;
    QTest::newRow("four entries of 1 GiB, encrypted") << 4 << 1024 * mib << true << false;
    // Each entry within the limit: refused when the total passes it.
    QTest::newRow("seven entries of 40 MiB, encrypted") << 7 << 40 * mib << true << false;
    // 0xFFFFFFFF, the largest size the four-byte field can declare.
    QTest::newRow("one entry of 4 GiB less one") << 1 << (qint64(4) << 30) - 1 << false << false;
}

// Refused while it is read, with memory near the limit, not near what the
// entries claim: in a child whose address space may grow by 768 MiB, where
// an unbounded reader runs out of memory instead of swapping.
void TestPackageContainer::bomb()
{
    QFETCH(int, count);
    QFETCH(qint64, size);
    QFETCH(bool, encrypted);
    QFETCH(bool, opens);
    const QByteArray file = packagebomb::build(count, size, encrypted ? kPass : QString());
    QVERIFY(!file.isEmpty());
    // The file stays under 5 MiB whatever its entries unpack to, so the memory measured below is
    // due to the reader and not to the input.
    QVERIFY2(file.size() < 5 << 20, qPrintable(QString::number(file.size())));
    // The child reports by exit code: 10 for opened with the expected content, 11 for opened with
    // other content, 0 for refused with the expected message and an empty list, 12 for refused in
    // another way. The parent then accepts only 10 or 0, depending on the row.
    const LimitedRun run = runLimited(
        [&] {
            Entries out;
            QString error;
            const bool ok = openPackage(kPass, file, out, QString(), &error);
            if (ok)
                return out.size() == count && out.last().data == QByteArray(int(size), '\0') ? 10 : 11;
            return out.isEmpty() && error == QLatin1String("it unpacks to more than the limit of 256 MiB") ? 0 : 12;
        },
        qint64(768) << 20);
    qInfo("%s: %d bytes on disk, %s%s", QTest::currentDataTag(), file.size(), qPrintable(run.describe()),
          run.addressLimited ? "" : " (no address space limit under the sanitizer)");
    QVERIFY2(run.exited(opens ? 10 : 0), qPrintable(run.describe()));
    // Checked apart from the address space limit, which is not in force in every build.
    QVERIFY2(run.peakKiB < 600 * 1024, qPrintable(run.describe()));
}

// This main creates no GUI application, so the tests run without a display.
QTEST_GUILESS_MAIN(TestPackageContainer)
#include "tst_packagecontainer.moc"
