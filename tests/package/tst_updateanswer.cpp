// Reading the update service's answer and comparing version texts.
#include <QtTest>

#include "firmwareinfo.h"
#include "versioncompare.h"

Q_DECLARE_METATYPE(DM_PACKAGE)

class TestUpdateAnswer : public QObject
{
    Q_OBJECT

private slots:
    // Expected is 1, 0 or -1 for a against b. Readable tells whether both texts are valid
    // versions; where it is false the result has to be 0, so the flag alone separates unreadable
    // from equal.
    void compare_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("readable");
        QTest::newRow("1.0.7 > 1.0.6") << "1.0.7" << "1.0.6" << 1 << true;
        QTest::newRow("1.1 > 1.0.6") << "1.1" << "1.0.6" << 1 << true;
        QTest::newRow("1.0.6.1 > 1.0.6") << "1.0.6.1" << "1.0.6" << 1 << true;
        QTest::newRow("1.0.6 = 1.0.6") << "1.0.6" << "1.0.6" << 0 << true;
        QTest::newRow("1.0.5 < 1.0.6") << "1.0.5" << "1.0.6" << -1 << true;
        // As text 1.0.10 sorts before 1.0.6; by number it is newer.
        QTest::newRow("1.0.10 > 1.0.6") << "1.0.10" << "1.0.6" << 1 << true;
        QTest::newRow("2 > 1.99.99") << "2" << "1.99.99" << 1 << true;
        QTest::newRow("1.0.6.0 = 1.0.6") << "1.0.6.0" << "1.0.6" << 0 << true;
        QTest::newRow("leading zeros") << "1.00.010" << "1.0.10" << 0 << true;
        QTest::newRow("surrounding spaces") << " 1.0.7 " << "1.0.6" << 1 << true;
        QTest::newRow("empty") << "" << "1.0.6" << 0 << false;
        QTest::newRow("suffix") << "1.0.7-beta" << "1.0.6" << 0 << false;
        QTest::newRow("empty part") << "1..7" << "1.0.6" << 0 << false;
        QTest::newRow("trailing dot") << "1.0." << "1.0.6" << 0 << false;
        QTest::newRow("sign") << "1.0.+7" << "1.0.6" << 0 << false;
        // The last part exceeds a 32-bit integer. It has to be reported as unreadable rather than
        // wrap to some smaller number.
        QTest::newRow("too long a number") << "1.0.9999999999999999999" << "1.0.6" << 0 << false;
        QTest::newRow("own version unreadable") << "1.0.7" << "" << 0 << false;
    }

    void compare()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QFETCH(bool, readable);
        // Starts as the opposite of what is expected, so a compareVersions that left the flag
        // unset would fail.
        bool ok = !readable;
        QCOMPARE(compareVersions(a, b, &ok), expected);
        QCOMPARE(ok, readable);
        // Unreadable versions have expected 0, so they must not count as newer and offer an
        // update.
        QCOMPARE(isNewerVersion(a, b), expected > 0);
        if (readable) {
            // Swapping the arguments has to reverse the sign; equal versions stay at 0.
            QCOMPARE(compareVersions(b, a, &ok), -expected);
            QCOMPARE(isNewerVersion(b, a), expected < 0);
        }
    }

    void answer_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<DM_PACKAGE>("package");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("url");
        // One answer with four items whose versions and addresses all differ, so picking the wrong
        // item shows up in both fields.
        const QByteArray full = R"({"lumetra": {
            "firmware": {"latest": {"version": "2.3.1", "url": "https://h.example/fw.bin"}},
            "lumetra-manager-win": {"latest": {"version": "1.0.7", "url": "https://h.example/win.exe"}},
            "lumetra-manager-osx": {"latest": {"version": "1.0.8", "url": "https://h.example/osx.dmg"}},
            "qsguide": {"latest": {"version": "3", "url": "https://h.example/qs.pdf"}}}})";
        QTest::newRow("firmware") << full << DM_FIRMWARE << "2.3.1" << "https://h.example/fw.bin";
        QTest::newRow("windows") << full << DM_MANAGER_WIN << "1.0.7" << "https://h.example/win.exe";
        QTest::newRow("os x") << full << DM_MANAGER_OSX << "1.0.8" << "https://h.example/osx.dmg";
        QTest::newRow("guide") << full << DM_QSGUIDE << "3" << "https://h.example/qs.pdf";
        // The cast makes a value that matches no item in the answer; the result is empty texts
        // rather than those of another item.
        QTest::newRow("unknown item") << full << DM_PACKAGE(9) << "" << "";
        QTest::newRow("not JSON") << QByteArray("<html>oops</html>") << DM_FIRMWARE << "" << "";
        QTest::newRow("empty") << QByteArray() << DM_FIRMWARE << "" << "";
        QTest::newRow("no lumetra") << QByteArray(R"({"other": {}})") << DM_FIRMWARE << "" << "";
        QTest::newRow("empty latest") << QByteArray(R"({"lumetra": {"firmware": {"latest": {}}}})") << DM_FIRMWARE
                                      << "" << "";
        // JSON numbers are not turned into text: version 2 gives an empty string, not "2".
        QTest::newRow("numbers, not texts")
            << QByteArray(R"({"lumetra": {"firmware": {"latest": {"version": 2, "url": 5}}}})") << DM_FIRMWARE << ""
            << "";
        QTest::newRow("array at the top") << QByteArray("[1, 2]") << DM_FIRMWARE << "" << "";
    }

    void answer()
    {
        QFETCH(QByteArray, answer);
        QFETCH(DM_PACKAGE, package);
        QFETCH(QString, version);
        QFETCH(QString, url);
        FirmwareInfo info;
        // Old values show that each read overwrites both fields, so an answer without the item
        // cannot leave the previous version and address behind.
        info.latestPackageVersion = "old";
        info.latestPackageUrl = "old";
        // Returns true for the unreadable rows as well, so a caller has to look at the empty texts
        // to learn that nothing was found.
        QVERIFY(info.readUpdateAnswer(answer, package));
        QCOMPARE(info.latestPackageVersion, version);
        QCOMPARE(info.latestPackageUrl, url);
    }

    // The default build has no service and no package key.
    void deploymentDefaults()
    {
        // A freshly made object is checked before anything sets its fields, so these are the
        // values built into the program.
        FirmwareInfo info;
        QVERIFY(info.updateServiceUrl.isEmpty());
        QVERIFY(info.downloadsPageUrl.isEmpty());
        QVERIFY(info.packagePublicKey.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestUpdateAnswer)
#include "tst_updateanswer.moc"
