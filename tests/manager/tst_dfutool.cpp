// The controller flash through the external DFU tool, without a worker: a
// stand-in tool that records its arguments and exits with chosen codes, the
// missing tool, and the real dfu-programmer with no device attached.
#include "dfutool.h"
#include "logsink.h"

#include <QtTest>

namespace {

class RecordedLog : public LogSink {
public:
    void log(const QString &text) override { lines << text; }
    QStringList lines;
};

}  // namespace

class TestDfuTool : public QObject {
    Q_OBJECT

private slots:
    void init();
    void standIn_data();
    void standIn();
    void missingTool();
    void realToolWithoutDevice();

private:
    QScopedPointer<QTemporaryDir> m_dir;
    QString utils() const { return m_dir->path() + QStringLiteral("/utils dir"); }
    void writeStandIn();
    QStringList calls() const;
};

void TestDfuTool::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(utils()));
}

void TestDfuTool::writeStandIn()
{
    QFile script(utils() + QStringLiteral("/dfu-programmer"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n"
                 "d=\"$(dirname \"$0\")\"\n"
                 "for a in \"$@\"; do printf '<%s>' \"$a\" >> \"$d/calls.log\"; done\n"
                 "echo >> \"$d/calls.log\"\n"
                 "[ -f \"$d/$2.code\" ] && exit \"$(cat \"$d/$2.code\")\"\n"
                 "exit 0\n");
    script.close();
    QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

QStringList TestDfuTool::calls() const
{
    QFile log(utils() + QStringLiteral("/calls.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
}

void TestDfuTool::standIn_data()
{
    QTest::addColumn<int>("eraseCode");
    QTest::addColumn<int>("flashCode");
    QTest::addColumn<int>("startCode");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("runs");

    QTest::newRow("all succeed") << 0 << 0 << 0 << 0 << 3;
    QTest::newRow("erase fails") << 1 << 0 << 0 << 1 << 1;
    QTest::newRow("flash fails") << 0 << 2 << 0 << 1 << 2;
    QTest::newRow("start failure is ignored") << 0 << 0 << 5 << 0 << 3;
}

void TestDfuTool::standIn()
{
    QFETCH(int, eraseCode);
    QFETCH(int, flashCode);
    QFETCH(int, startCode);
    QFETCH(int, result);
    QFETCH(int, runs);

    writeStandIn();
    const QList<QPair<QString, int>> codes = {{"erase", eraseCode}, {"flash", flashCode}, {"start", startCode}};
    for (const auto &code : codes) {
        QFile f(utils() + "/" + code.first + ".code");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::number(code.second));
    }

    RecordedLog log;
    DfuTool tool(log);
    tool.setUtilsDir(utils());
    const QString image = m_dir->path() + QStringLiteral("/controller image $(x).hex");
    QCOMPARE(tool.flashControllerWithDfuTool(image), result);

    const QStringList expectedCalls = {
        "<atxmega128a4u><erase>",
        "<atxmega128a4u><flash><--suppress-bootloader-mem><" + image + ">",
        "<atxmega128a4u><start>",
    };
    const QStringList expectedLog = {"Erasing Controller\n", "Flashing Controller\n", "Starting Controller\n"};
    QCOMPARE(calls(), expectedCalls.mid(0, runs));
    QCOMPARE(log.lines, expectedLog.mid(0, runs));
}

void TestDfuTool::missingTool()
{
    RecordedLog log;
    DfuTool tool(log);
    tool.setUtilsDir(utils());
    QCOMPARE(tool.flashControllerWithDfuTool(m_dir->path() + "/image.hex"), 1);
    const QString path = QDir::toNativeSeparators(utils() + "/dfu-programmer");
    QCOMPARE(log.lines, (QStringList{"dfup_dir does not exist\ndfup_abs_filename=", path, "\n"}));
    QVERIFY(calls().isEmpty());
}

void TestDfuTool::realToolWithoutDevice()
{
    const QString real = QStandardPaths::findExecutable(QStringLiteral("dfu-programmer"));
    QVERIFY2(!real.isEmpty(), "dfu-programmer is not installed (tools/install-deps installs it)");
    QVERIFY(QFile::link(real, utils() + "/dfu-programmer"));

    QFile image(m_dir->path() + "/controller.hex");
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write(":00000001FF\n");
    image.close();

    RecordedLog log;
    DfuTool tool(log);
    tool.setUtilsDir(utils());
    QCOMPARE(tool.flashControllerWithDfuTool(image.fileName()), 1);
    // No device: the erase run already fails, nothing else is started.
    QCOMPARE(log.lines, QStringList{"Erasing Controller\n"});
}

QTEST_GUILESS_MAIN(TestDfuTool)
#include "tst_dfutool.moc"
