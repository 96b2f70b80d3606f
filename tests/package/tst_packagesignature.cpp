// Package signatures: what verifies and what does not, signing, the
// signature through the container, and `kitepkg sign` as a user runs it.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include "packagecontainer.h"
#include "packagesignature.h"
#include "packagesettings.h"

// Needed to use the result as a test column. The macro has to stand at global scope because it
// specializes a Qt template.
Q_DECLARE_METATYPE(SignatureCheck)

namespace {

// An unreadable file gives an empty array instead of a failure here. initTestCase looks for the
// PEM headers of the main key pair, so a wrong key directory shows up at the start.
QByteArray keyFile(const char *name)
{
    QFile f(QStringLiteral(KITE_TEST_KEYS "/") + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

PackageEntry entry(const char *name, const QByteArray &data, uint16_t tag = 0)
{
    PackageEntry e;
    e.name = QLatin1String(name);
    e.data = data;
    e.tag = tag;
    return e;
}

// The rows of check_data address these by index: 0 is packageinfo.json, 1 is app.bin with 3000
// bytes, 2 is the entry without data. Signing appends the signature at index 3.
QList<PackageEntry> content()
{
    return {entry("packageinfo.json", "{\"packagetype\":\"upgrade\"}", 1), entry("app.bin", QByteArray(3000, '\x5a'), 7),
            entry("empty", QByteArray())};
}

QList<PackageEntry> signedWith(const char *key, const QList<PackageEntry> &entries = content())
{
    // Signs a copy, so the caller's list stays unsigned. A failure is only logged, which is why
    // initTestCase checks that one signature entry results.
    QList<PackageEntry> e = entries;
    QString error;
    if (!signPackageEntries(e, keyFile(key), &error))
        qWarning("signing failed: %s", qPrintable(error));
    return e;
}

// Counts by name at any position, so a duplicate is found wherever it stands.
int signatureCount(const QList<PackageEntry> &entries)
{
    int n = 0;
    for (const PackageEntry &e : entries)
        n += e.name == signatureEntryName() ? 1 : 0;
    return n;
}

using Change = std::function<void(QList<PackageEntry> &)>;

// XOR changes just the bits set in mask; at has to lie inside the data.
void flip(QByteArray &data, int at, char mask)
{
    data[at] = char(data.at(at) ^ mask);
}

} // namespace

// Lets a table row carry code: the row stores the alteration, and check() applies it to a freshly
// signed list.
Q_DECLARE_METATYPE(Change)

class TestPackageSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(keyFile("sign-key.pem").contains("BEGIN PRIVATE KEY"));
        QVERIFY(keyFile("sign-pub.pem").contains("BEGIN PUBLIC KEY"));
        QCOMPARE(signatureCount(signedWith("sign-key.pem")), 1);
    }

    // Signed entries changed in every way that matters, checked with the
    // right key, another key and keys that are no Ed25519 public key.
    void check_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<SignatureCheck>("expected");
        const QByteArray pub = keyFile("sign-pub.pem");
        const Change none = [](QList<PackageEntry> &) {};

        QTest::newRow("signed") << none << pub << SignatureCheck::Valid;
        // Dropping the last entry removes the signature, since signing puts it at the end.
        QTest::newRow("not signed") << Change([](QList<PackageEntry> &e) { e.removeLast(); }) << pub
                                    << SignatureCheck::Missing;
        // A usable key that did not make the signature gives Invalid; KeyUnusable is for input
        // that cannot serve as an Ed25519 public key.
        QTest::newRow("another key") << none << keyFile("other-pub.pem") << SignatureCheck::Invalid;
        QTest::newRow("flipped data byte") << Change([](QList<PackageEntry> &e) { flip(e[1].data, 1234, 0x01); }) << pub
                                           << SignatureCheck::Invalid;
        // The new name has the same length as the old one, so comparing lengths alone would miss
        // the change.
        QTest::newRow("flipped name") << Change([](QList<PackageEntry> &e) { e[1].name = "app.bim"; }) << pub
                                      << SignatureCheck::Invalid;
        // Name and data stay as they were, so this row shows that the signature covers the tag
        // too.
        QTest::newRow("other tag") << Change([](QList<PackageEntry> &e) { e[0].tag = 2; }) << pub
                                   << SignatureCheck::Invalid;
        QTest::newRow("data appended to an empty entry")
            << Change([](QList<PackageEntry> &e) { e[2].data = "x"; }) << pub << SignatureCheck::Invalid;
        QTest::newRow("entry removed") << Change([](QList<PackageEntry> &e) { e.removeAt(2); }) << pub
                                       << SignatureCheck::Invalid;
        // The same entries in another order no longer match: their sequence is part of what is
        // signed.
        QTest::newRow("entries swapped") << Change([](QList<PackageEntry> &e) { e.swapItemsAt(0, 1); }) << pub
                                         << SignatureCheck::Invalid;
        // The entries before the signature are untouched here, yet the package is refused because
        // the signature has to be the last entry.
        QTest::newRow("entry after the signature")
            << Change([](QList<PackageEntry> &e) { e.append(entry("extra.bin", "x")); }) << pub
            << SignatureCheck::Invalid;
        QTest::newRow("signature moved first") << Change([](QList<PackageEntry> &e) { e.move(e.size() - 1, 0); })
                                               << pub << SignatureCheck::Invalid;
        // The genuine signature is still last; the copy at the front is enough to make the result
        // Invalid.
        QTest::newRow("two signatures") << Change([](QList<PackageEntry> &e) { e.insert(0, e.last()); }) << pub
                                        << SignatureCheck::Invalid;
        // An Ed25519 signature has 64 bytes, so index 63 is its last byte and 0x80 the top bit of
        // that byte.
        QTest::newRow("flipped signature bit") << Change([](QList<PackageEntry> &e) { flip(e.last().data, 63, char(0x80)); })
                                               << pub << SignatureCheck::Invalid;
        QTest::newRow("short signature") << Change([](QList<PackageEntry> &e) { e.last().data.chop(1); }) << pub
                                         << SignatureCheck::Invalid;
        // A signature entry without content counts as Invalid, not Missing, which is reserved for
        // packages that have no such entry.
        QTest::newRow("empty signature") << Change([](QList<PackageEntry> &e) { e.last().data.clear(); }) << pub
                                         << SignatureCheck::Invalid;
        QTest::newRow("EC public key") << none << keyFile("ec-pub.pem") << SignatureCheck::KeyUnusable;
        QTest::newRow("private key as public") << none << keyFile("sign-key.pem") << SignatureCheck::KeyUnusable;
        QTest::newRow("garbage key") << none << QByteArray("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
                                     << SignatureCheck::KeyUnusable;
        // A bad key is reported as such even for an unsigned package.
        QTest::newRow("unsigned, EC key") << Change([](QList<PackageEntry> &e) { e.removeLast(); })
                                          << keyFile("ec-pub.pem") << SignatureCheck::KeyUnusable;
    }

    void check()
    {
        QFETCH(Change, change);
        QFETCH(QByteArray, publicKey);
        QFETCH(SignatureCheck, expected);
        QList<PackageEntry> entries = signedWith("sign-key.pem");
        // Three content entries plus the signature make four. This has to hold before the change
        // runs, because the rows rely on those positions.
        QCOMPARE(entries.size(), content().size() + 1);
        change(entries);
        QCOMPARE(checkPackageSignature(entries, publicKey), expected);
    }

    // The build embeds the base64 body of the key file on one line.
    void keyAsTheBuildEmbedsIt()
    {
        QByteArray body;
        // Drops the BEGIN and END lines and joins the rest without line breaks, leaving the
        // single-line form that publicKeyPem has to turn back into a readable key.
        for (const QByteArray &line : keyFile("sign-pub.pem").split('\n')) {
            if (!line.startsWith("-----"))
                body += line.trimmed();
        }
        const QByteArray pem = publicKeyPem(body);
        QCOMPARE(checkPackageSignature(signedWith("sign-key.pem"), pem), SignatureCheck::Valid);
        // Invalid rather than KeyUnusable shows that the rebuilt key was read and only failed to
        // match.
        QCOMPARE(checkPackageSignature(signedWith("other-key.pem"), pem), SignatureCheck::Invalid);
        // An empty body stays empty instead of becoming a PEM frame around nothing.
        QVERIFY(publicKeyPem(QByteArray()).isEmpty());
    }

    void signingRefusesWhatIsNoPrivateEd25519Key_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("EC private key") << keyFile("tls-key.pem");
        QTest::newRow("public key") << keyFile("sign-pub.pem");
        QTest::newRow("empty") << QByteArray();
    }

    void signingRefusesWhatIsNoPrivateEd25519Key()
    {
        QFETCH(QByteArray, key);
        QList<PackageEntry> entries = content();
        QString error;
        QVERIFY(!signPackageEntries(entries, key, &error));
        QVERIFY(!error.isEmpty());
        // A refused signing leaves the list as it was, so a caller cannot end up with a
        // half-signed package.
        QCOMPARE(entries, content());
    }

    void resigningReplacesTheSignature()
    {
        // The inner call signs with one key and the outer one signs the result with another, which
        // must replace the last entry instead of adding a fifth.
        QList<PackageEntry> entries = signedWith("other-key.pem", signedWith("sign-key.pem"));
        QCOMPARE(signatureCount(entries), 1);
        QCOMPARE(entries.mid(0, entries.size() - 1), content());
        QCOMPARE(checkPackageSignature(entries, keyFile("other-pub.pem")), SignatureCheck::Valid);
        QCOMPARE(checkPackageSignature(entries, keyFile("sign-pub.pem")), SignatureCheck::Invalid);

        // A signature entry anywhere but at the end is not silently dropped.
        QList<PackageEntry> odd = signedWith("sign-key.pem");
        // The signature now stands at index 3 of five entries, with late.bin behind it. Signing
        // refuses this and leaves the list unchanged.
        odd.append(entry("late.bin", "y"));
        const QList<PackageEntry> before = odd;
        QString error;
        QVERIFY(!signPackageEntries(odd, keyFile("sign-key.pem"), &error));
        QCOMPARE(odd, before);
    }

    // The signature survives the container in all four forms.
    void throughTheContainer_data()
    {
        QTest::addColumn<int>("encrypt");
        QTest::addColumn<int>("compress");
        for (int e = 0; e < 2; ++e)
            for (int c = 0; c < 2; ++c)
                QTest::newRow(qPrintable(QStringLiteral("encrypt %1 compress %2").arg(e).arg(c))) << e << c;
    }

    void throughTheContainer()
    {
        QFETCH(int, encrypt);
        QFETCH(int, compress);
        QByteArray file;
        // Signing happens before packing, so the signature covers the entries and not the packed
        // bytes. That is why the same check works for each combination of flags.
        QVERIFY(buildPackage(defaultPackagePassphrase(), signedWith("sign-key.pem"), file, encrypt, compress));
        QList<PackageEntry> opened;
        QVERIFY(openPackage(defaultPackagePassphrase(), file, opened));
        QCOMPARE(checkPackageSignature(opened, keyFile("sign-pub.pem")), SignatureCheck::Valid);
    }

    void kitepkgSign_data()
    {
        QTest::addColumn<int>("encrypt");
        QTest::addColumn<int>("compress");
        QTest::newRow("encrypted, compressed") << 1 << 1;
        QTest::newRow("plain") << 0 << 0;
    }

    void kitepkgSign()
    {
        QFETCH(int, encrypt);
        QFETCH(int, compress);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString in = dir.filePath("in.bin"), out = dir.filePath("out.bin"), again = dir.filePath("again.bin");
        QByteArray file;
        QVERIFY(buildPackage(defaultPackagePassphrase(), content(), file, encrypt, compress));
        QFile f(in);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(file) == file.size());
        // Closing flushes the data to disk before the tool, a separate process, reads the file.
        f.close();

        QCOMPARE(run({"sign", in, out, "--key", KITE_TEST_KEYS "/sign-key.pem"}), 0);
        QList<PackageEntry> opened;
        QVERIFY(openPackage(defaultPackagePassphrase(), read(out), opened));
        QCOMPARE(opened.mid(0, opened.size() - 1), content());
        QCOMPARE(checkPackageSignature(opened, keyFile("sign-pub.pem")), SignatureCheck::Valid);
        // The first six bytes hold the magic and both flags, so the tool has to keep the form of
        // its input.
        QCOMPARE(read(out).left(6), file.left(6));

        // Signing a signed package again with another key; never in place.
        QCOMPARE(run({"sign", out, out, "--key", KITE_TEST_KEYS "/other-key.pem"}), 1);
        const QString resigned = dir.filePath("resigned.bin");
        // Here option and value form one argument joined by an equals sign, while the other calls
        // pass them as two; the tool has to accept both.
        QCOMPARE(run({"sign", out, resigned, "--key=" KITE_TEST_KEYS "/other-key.pem"}), 0);
        QVERIFY(openPackage(defaultPackagePassphrase(), read(resigned), opened));
        QCOMPARE(signatureCount(opened), 1);
        QCOMPARE(checkPackageSignature(opened, keyFile("other-pub.pem")), SignatureCheck::Valid);

        // Failures write nothing.
        QCOMPARE(run({"sign", in, again}), 2);
        // Exit code 1 stands for work that failed, such as an unsuitable key; the call above
        // without a key is a usage error and gives 2.
        QCOMPARE(run({"sign", in, again, "--key", KITE_TEST_KEYS "/tls-key.pem"}), 1);
        QVERIFY(m_err.contains("kitepkg: error: cannot sign"));
        QCOMPARE(run({"sign", in, again, "--key", dir.filePath("missing.pem")}), 1);
        // Only an encrypted package depends on the passphrase. A plain one would open with a wrong
        // one too, so the row without encryption skips this.
        if (encrypt)
            QCOMPARE(run({"sign", in, again, "--key", KITE_TEST_KEYS "/sign-key.pem", "--passphrase", "otherpw"}), 1);
        // One check after the last failure is enough, because no call removes the file: output
        // from any of them would still be there.
        QVERIFY(!QFile::exists(again));
    }

private:
    // Error output of the latest run() that finished; read it before starting the next one.
    QString m_err;

    // Starts the tool named by the KITEPKG_TOOL environment variable. Gives -1 if it does not
    // start or finish within 30 seconds and -2 if it crashes, so neither can be mistaken for the
    // exit codes 0, 1 and 2 expected above.
    int run(const QStringList &args)
    {
        QProcess p;
        p.start(QString::fromLocal8Bit(qgetenv("KITEPKG_TOOL")), args);
        if (!p.waitForFinished(30000))
            return -1;
        m_err = QString::fromLocal8Bit(p.readAllStandardError());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    }

    // An unreadable file gives an empty array, which openPackage then refuses, so a missing output
    // still fails the test.
    static QByteArray read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

QTEST_GUILESS_MAIN(TestPackageSignature)
#include "tst_packagesignature.moc"
