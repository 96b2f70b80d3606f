/*
 * Checks the lookup functions of the model catalogue against fixed tables: name, side, API flag
 * and upgrade rows by model id, the text of a serial number, and the entries of the model list.
 * The slots ending in _data build rows of named columns, and Qt Test runs the slot of the same
 * name once for each row. Known ids must give their exact values, while unknown ones must fall
 * back to a common name and leave the caller's variables alone. The slots share no state, so they
 * can run alone or in any order.
 */
#include <QtTest>

#include "modelcatalogue.h"

class TestModelCatalogue : public QObject
{
    Q_OBJECT

private slots:
    void models_data();
    void models();
    void unknownIds_data();
    void unknownIds();
    void knownIdsOrder();
    void serial_data();
    void serial();
    void listEntries_data();
    void listEntries();
};

void TestModelCatalogue::models_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("name");
    // The side is 1 for the TX models and 2 for the RX models. Unknown ids can also give 0.
    QTest::addColumn<int>("side");
    QTest::addColumn<bool>("api");
    QTest::addColumn<bool>("controller");
    QTest::addColumn<bool>("video");

    QTest::newRow("611") << 611 << "Cirrus HDMI TX" << 1 << false << false << false;
    QTest::newRow("612") << 612 << "Cirrus HDMI RX" << 2 << false << false << false;
    QTest::newRow("623") << 623 << "Cirrus-X SDI TX" << 1 << false << false << false;
    QTest::newRow("634") << 634 << "Nimbus SDI RX" << 2 << false << false << false;
    QTest::newRow("914") << 914 << "EMBER HDMI RX" << 2 << false << true << true;
    QTest::newRow("915") << 915 << "EMBER SDI RX" << 2 << false << true << true;
    QTest::newRow("1231") << 1231 << "LARK HDMI TX" << 1 << true << true << false;
    QTest::newRow("1232") << 1232 << "LARK HDMI RX" << 2 << true << true << true;
    QTest::newRow("1234") << 1234 << "LARK SDI RX" << 2 << true << true << true;
    QTest::newRow("1263") << 1263 << "OPAL SDI TX" << 1 << false << true << false;
    QTest::newRow("1268") << 1268 << "OPAL HDMI TX" << 1 << false << true << false;
    QTest::newRow("1269") << 1269 << "OPAL HDMI RX" << 2 << false << true << true;
    // Last digits 9, 0 and 1 would say RX, unknown and TX.
    QTest::newRow("1289") << 1289 << "Nimbus2 HDMI/SDI TX" << 1 << false << true << false;
    QTest::newRow("1290") << 1290 << "Nimbus2 SDI TX" << 1 << false << true << false;
    QTest::newRow("1291") << 1291 << "Nimbus2 SDI RX" << 2 << false << true << true;
}

void TestModelCatalogue::models()
{
    QFETCH(int, id);
    QFETCH(QString, name);
    QFETCH(int, side);
    QFETCH(bool, api);
    QFETCH(bool, controller);
    QFETCH(bool, video);

    QCOMPARE(modelDisplayName(id), name);
    QCOMPARE(modelSide(id), side);
    QCOMPARE(isApiModel(id), api);
    // The variables start at the opposite of the expected values, so a function that returns true
    // without writing them fails here.
    bool c = !controller, u = true, v = !video;
    QVERIFY(modelUpgradeRows(id, &c, &u, &v));
    QCOMPARE(c, controller);
    QCOMPARE(u, false);
    QCOMPARE(v, video);
    // Each of the three pointers may be null; the answer is still true for a known id.
    QVERIFY(modelUpgradeRows(id, nullptr, nullptr, nullptr));
}

void TestModelCatalogue::unknownIds_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("side");

    // An unknown id gets its side from its last digit: 3 and 8 give 1, 5 and 9 give 2, while 0, 6
    // and 7 give 0. Negative ids give 0 whatever the digit, as the smallest int shows, which ends
    // in 8.
    QTest::newRow("-1") << -1 << 0;
    QTest::newRow("-11") << -11 << 0;
    QTest::newRow("0") << 0 << 0;
    QTest::newRow("1233 digit 3") << 1233 << 1;
    QTest::newRow("1235 digit 5") << 1235 << 2;
    QTest::newRow("1238 digit 8") << 1238 << 1;
    QTest::newRow("1239 digit 9") << 1239 << 2;
    QTest::newRow("1236 digit 6") << 1236 << 0;
    QTest::newRow("1237 digit 7") << 1237 << 0;
    QTest::newRow("int max") << std::numeric_limits<int>::max() << 0;
    QTest::newRow("int min") << std::numeric_limits<int>::min() << 0;
}

void TestModelCatalogue::unknownIds()
{
    QFETCH(int, id);
    QFETCH(int, side);

    QCOMPARE(modelDisplayName(id), QStringLiteral("Unrecognized Device"));
    QCOMPARE(modelSide(id), side);
    QVERIFY(!isApiModel(id));
    // All three start as true, so a false written for an unknown id would show.
    bool c = true, u = true, v = true;
    QVERIFY(!modelUpgradeRows(id, &c, &u, &v));
    QVERIFY(c && u && v);
}

void TestModelCatalogue::knownIdsOrder()
{
    // The order is part of the check: the 22 ids must come back ascending, without gaps or extras.
    const QVector<int> expected = {611, 612, 613, 614, 621, 623, 624, 631, 633, 634, 914,
                                   915, 1231, 1232, 1234, 1263, 1264, 1268, 1269, 1289, 1290, 1291};
    QCOMPARE(knownModelIds(), expected);
    // Catches an id that is listed but has no name of its own. The message carries the id because
    // this slot has no data rows to tell the cases apart.
    for (int id : expected)
        QVERIFY2(modelDisplayName(id) != QLatin1String("Unrecognized Device"), qPrintable(QString::number(id)));
}

void TestModelCatalogue::serial_data()
{
    QTest::addColumn<uint>("serial");
    QTest::addColumn<int>("revision");
    QTest::addColumn<QString>("text");

    // Revisions 1 to 26 append the letters A to Z. Revision 0 and those from 27 up append nothing.
    QTest::newRow("revision B") << 123100000u << 2 << "123100000B";
    // From 70000000 to 79999999, both ends included, the text is N/A and the revision is dropped.
    QTest::newRow("low N/A edge") << 70000000u << 3 << "N/A";
    QTest::newRow("high N/A edge") << 79999999u << 3 << "N/A";
    QTest::newRow("below N/A") << 69999999u << 1 << "69999999A";
    QTest::newRow("above N/A") << 80000000u << 0 << "80000000";
    QTest::newRow("revision 0") << 61100000u << 0 << "61100000";
    QTest::newRow("revision Z") << 61100000u << 26 << "61100000Z";
    QTest::newRow("revision 27") << 61100000u << 27 << "61100000";
    QTest::newRow("revision 255") << 61100000u << 255 << "61100000";
    // The number is printed as a signed 32-bit value, so 0xFFFFFFFF reads -1.
    QTest::newRow("signed") << 0xFFFFFFFFu << 0 << "-1";
    QTest::newRow("override -1") << uint(-100000) << 0 << "-100000";
}

void TestModelCatalogue::serial()
{
    QFETCH(uint, serial);
    QFETCH(int, revision);
    QFETCH(QString, text);
    QCOMPARE(serialText(serial, uint8_t(revision)), text);
}

void TestModelCatalogue::listEntries_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("text");

    // List order is not id order: 1263 stands at 17, behind 1268 and 1269. The texts differ from
    // the display names too, as in the capitals of 623 and the trailing blank of 1232.
    QTest::newRow("0") << 0 << 611 << "Cirrus HDMI TX";
    QTest::newRow("5") << 5 << 623 << "CIRRUS-X SDI TX";
    QTest::newRow("11") << 11 << 915 << "EMBER SDI RX";
    QTest::newRow("13 trailing blank") << 13 << 1232 << "LARK HDMI RX ";
    QTest::newRow("15") << 15 << 1268 << "OPAL HDMI TX";
    QTest::newRow("16") << 16 << 1269 << "OPAL HDMI RX";
    QTest::newRow("17") << 17 << 1263 << "OPAL SDI TX";
    QTest::newRow("18") << 18 << 1264 << "OPAL SDI RX";
    QTest::newRow("21") << 21 << 1291 << "NIMBUS2 SDI RX";
    QTest::newRow("other") << 22 << -1 << "Other";
}

void TestModelCatalogue::listEntries()
{
    QFETCH(int, index);
    QFETCH(int, id);
    QFETCH(QString, text);
    QCOMPARE(modelListText(index), text);
    QCOMPARE(modelIdForListIndex(index), id);
    // The reverse lookup must lead back to the same index. For the last entry this means that id
    // -1 gives 22.
    QCOMPARE(modelListIndexForId(id), index);
    QCOMPARE(modelListCount(), 23);
    // Indexes just outside the list give -1, the same id as the entry Other.
    QCOMPARE(modelIdForListIndex(-1), -1);
    QCOMPARE(modelIdForListIndex(23), -1);
    // Letters count up from the character before A, so revision 0 gives @ here, although
    // serialText() shows no letter for it.
    QCOMPARE(revisionLetter(0), QChar('@'));
    QCOMPARE(revisionLetter(1), QChar('A'));
}

QTEST_GUILESS_MAIN(TestModelCatalogue)
#include "tst_modelcatalogue.moc"
