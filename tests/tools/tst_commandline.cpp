// The command line's conversion: bytes that are not UTF-8 are kept, valid
// UTF-8 reads as Qt reads it, and once installed for the process the kept
// bytes reach the file system unchanged.
#include "commandline.h"

#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void bytes_data();
    void bytes();
    void streams_data();
    void streams();
    void unpairedSurrogates();
    void fileNames();
};

void TestCommandLine::bytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("utf8");
    QTest::newRow("ASCII") << QByteArray("pkg-1.bin") << true;
    QTest::newRow("two, three and four bytes") << QByteArray("caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xa5") << true;
    QTest::newRow("the last code point") << QByteArray("\xf4\x8f\xbf\xbf") << true;
    // Qt drops a leading byte order mark; a file name keeps it.
    QTest::newRow("a byte order mark") << QByteArray("\xef\xbb\xbfname") << false;
    QTest::newRow("Latin-1") << QByteArray("caf\xe9.cube") << false;
    QTest::newRow("every high byte alone") << [] {
        QByteArray b;
        for (int c = 0x80; c <= 0xFF; ++c)
            b.append(char(c)).append('.');
        return b;
    }() << false;
    QTest::newRow("a lone continuation byte") << QByteArray("a\x80z") << false;
    QTest::newRow("a lead without its continuation") << QByteArray("a\xe2\x82z") << false;
    QTest::newRow("cut at the end") << QByteArray("a\xf0\x9f\x8e") << false;
    QTest::newRow("overlong") << QByteArray("\xc0\x80\xe0\x80\xaf\xf0\x80\x80\x80") << false;
    QTest::newRow("an encoded surrogate") << QByteArray("\xed\xa0\x80\xed\xb2\x80") << false;
    QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80\xf5\x80\x80\x80") << false;
    QTest::newRow("valid after invalid") << QByteArray("\xff\xc3\xa9\xfe\xe2\x86\x92") << false;
}

void TestCommandLine::bytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, utf8);
    const QString text = bytesToText(bytes);
    QCOMPARE(textToBytes(text), bytes);
    if (utf8) {
        QCOMPARE(text, QString::fromUtf8(bytes));
    } else {
        // Nothing is replaced: each byte that is not UTF-8 is one character.
        QVERIFY(!text.contains(QChar::ReplacementCharacter));
        QVERIFY(text.size() >= QString::fromUtf8(bytes).size());
    }
}

void TestCommandLine::streams_data()
{
    bytes_data();
}

// A stream converted block by block, cut anywhere, gives what the whole
// does: sequences and surrogate pairs cut by a block's end are completed
// by the next.
void TestCommandLine::streams()
{
    QFETCH(QByteArray, bytes);
    commandLineArguments();
    QTextCodec *codec = QTextCodec::codecForLocale();
    const QString whole = bytesToText(bytes);
    // A stream's byte order mark is no text, as with Qt's own codec.
    const QString streamed = bytes.startsWith("\xef\xbb\xbf") ? whole.mid(1) : whole;
    for (int cut = 0; cut <= bytes.size(); ++cut) {
        QTextCodec::ConverterState in;
        QString text = codec->toUnicode(bytes.constData(), cut, &in);
        text += codec->toUnicode(bytes.constData() + cut, bytes.size() - cut, &in);
        // A sequence cut by the end of the input waits for more, as with
        // Qt's own codec.
        QCOMPARE(text + bytesToText(bytes.right(in.remainingChars)), streamed);
        QCOMPARE(in.invalidChars, 0);
    }
    for (int cut = 0; cut <= whole.size(); ++cut) {
        QTextCodec::ConverterState out;
        QByteArray back = codec->fromUnicode(whole.constData(), cut, &out);
        back += codec->fromUnicode(whole.constData() + cut, whole.size() - cut, &out);
        QCOMPARE(back, bytes);
        QCOMPARE(out.invalidChars, 0);
    }
}

// Text made elsewhere may hold surrogates that pair with nothing: they are
// written as '?', and a kept byte behind a character stays that byte.
void TestCommandLine::unpairedSurrogates()
{
    const QString text = QString(QChar(0xD83C)) + "a" + QChar(0xDF00) + QChar(0xDC41) + QString::fromUtf8("\xf0\x9f\x8e\xa5")
        + QChar(0xDCFF);
    QCOMPARE(textToBytes(text), QByteArray("?a??\xf0\x9f\x8e\xa5\xff"));
}

void TestCommandLine::fileNames()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray raw = QFile::encodeName(dir.path()) + "/lut-\xff\xe9.cube";
    const int fd = ::open(raw.constData(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "LUT_3D_SIZE 2\n", 14), ssize_t(14));
    ::close(fd);

    const QStringList args = commandLineArguments();
    QCOMPARE(args, QCoreApplication::arguments());
    // The name as the program gets it from main's own argv opens the file.
    QByteArray program("tool"), name(raw);
    char *argv[] = {program.data(), name.data(), nullptr};
    const QStringList given = commandLineArguments(2, argv);
    QCOMPARE(given.size(), 2);
    QCOMPARE(given[1], bytesToText(raw));
    QFile f(given[1]);
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.errorString()));
    QCOMPARE(f.readAll(), QByteArray("LUT_3D_SIZE 2\n"));
    // And the folder lists it under a name that opens it again.
    const QStringList names = QDir(dir.path()).entryList(QDir::Files);
    QCOMPARE(names.size(), 1);
    QCOMPARE(QFile::encodeName(dir.path() + "/" + names[0]), raw);
    // A file made by name gets exactly those bytes.
    QFile made(QString::fromLocal8Bit(QFile::encodeName(dir.path()) + "/out-\x80.bin"));
    QVERIFY(made.open(QIODevice::WriteOnly));
    made.close();
    QVERIFY(::access((QFile::encodeName(dir.path()) + "/out-\x80.bin").constData(), F_OK) == 0);
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
