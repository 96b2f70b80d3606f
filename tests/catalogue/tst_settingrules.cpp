// The setting rules the window's dialogs and kitectl share: what a region,
// a mode, a TX name or a screen key may be given as, and which unit has
// which setting.
#include "settingrules.h"

#include <QtTest>

// Data-driven checks of the lookup functions behind the settings: each _data slot fills a table,
// and the slot of the same name runs once per row and compares the function's answer with the
// expected column. The functions take plain values and the slots share no state, so no unit is
// needed and rows can be added freely. In the code columns -1 stands for text that names nothing.
// SettingKey is declared a metatype because it travels through a table column.
Q_DECLARE_METATYPE(SettingKey)

class TestSettingRules : public QObject {
    Q_OBJECT

private slots:
    // The same text can mean different things on the two kinds of unit, so each row fixes the kind
    // through the api column. Code 4 is refused on an API unit, while 7 is accepted on a
    // first-generation one.
    void regionFromText_data()
    {
        QTest::addColumn<bool>("api");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("code");
        QTest::newRow("API name") << true << "Europe Outdoors" << 14;
        QTest::newRow("API name, other case and spaces") << true << " europe  SRD " << 15;
        QTest::newRow("API code") << true << "21" << 21;
        QTest::newRow("API code no item produces") << true << "11" << -1;
        QTest::newRow("first-generation code on an API unit") << true << "4" << -1;
        QTest::newRow("first-generation Japan indoors") << false << "Japan Indoors" << 2;
        QTest::newRow("first-generation Japan outdoors by code") << false << "7" << 7;
        QTest::newRow("Japan alone names no code") << false << "Japan" << -1;
        QTest::newRow("API name on a first-generation unit") << false << "Europe Indoors" << -1;
        QTest::newRow("nothing") << false << "" << -1;
    }

    void regionFromText()
    {
        QFETCH(bool, api);
        QFETCH(QString, text);
        QFETCH(int, code);
        QCOMPARE(regionCodeFromText(api, text), code);
    }

    // The first-generation dialog's two boxes and its codes agree both ways.
    void firstGenerationDialog()
    {
        // The loop takes every first-generation item to its two box indexes and back, so an item
        // added without a matching box entry fails here.
        for (const RegionItem &item : regionItems(false)) {
            int country = -1, indoor = -1;
            QVERIFY(firstGenRegionIndexes(item.code, &country, &indoor));
            QCOMPARE(firstGenRegionCode(country, indoor), item.code);
        }
        // The nines are markers: a lookup that fails has to leave the caller's country as it was.
        // Code 5 is one that no box combination stands for.
        int country = 9, indoor = 9;
        QVERIFY(!firstGenRegionIndexes(5, &country, &indoor));
        QCOMPARE(country, 9);
        // Indexes beyond the known countries, or -1 for an empty selection, give -1 rather than a
        // code.
        QCOMPARE(firstGenRegionCode(3, 0), -1);
        QCOMPARE(firstGenRegionCode(-1, 0), -1);
    }

    void txName_data()
    {
        // The two answers are independent. "ABCDEFGHIJ" is too long to be allowed yet would be
        // kept, while five times "Ä" is allowed by its character count but not kept.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("kept");
        QTest::newRow("nine characters") << "ABCDEFGHI" << true << true;
        QTest::newRow("ten characters") << "ABCDEFGHIJ" << false << true;
        QTest::newRow("five characters in ten bytes") << "ÄÄÄÄÄ" << true << false;
        QTest::newRow("six characters in twelve bytes") << "ÄÄÄÄÄÄ" << false << false;
        // The name is joined from pieces because a plain literal converted to QString would end at
        // the zero.
        QTest::newRow("a zero") << QString("A") + QChar(0) + "B" << false << false;
        QTest::newRow("empty") << "" << true << true;
    }

    void txName()
    {
        QFETCH(QString, name);
        QFETCH(bool, allowed);
        QFETCH(bool, kept);
        QCOMPARE(txNameAllowed(name), allowed);
        QCOMPARE(txNameKeptByRadio(name), kept);
        // Only allowed names have to survive the trip into the field and back, including "ÄÄÄÄÄ",
        // which the radio does not keep.
        if (allowed)
            QCOMPARE(txNameFromField(txNameField(name)), name);
    }

    void irKeys_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("code");
        QTest::newRow("Menu") << "Menu" << 0x0A;
        QTest::newRow("lower case") << "status" << 0x7F;
        // Zero is a real key code, so "not found" has to be told by the null pointer and not by
        // the code.
        QTest::newRow("Input 3 sends zero") << "Input 3" << 0x00;
        QTest::newRow("without the space") << "input8" << 0x68;
        QTest::newRow("by the button") << "irCmdSelectBtn" << 0x08;
        QTest::newRow("not a key") << "Play" << -1;
    }

    void irKeys()
    {
        QFETCH(QString, name);
        QFETCH(int, code);
        const IrKey *key = irKeyNamed(name);
        QCOMPARE(key ? int(key->code) : -1, code);
        // The leading :: is needed because this slot has the same name as the free function and
        // hides it.
        QCOMPARE(::irKeys().size(), 19);
    }

    void unitSettings_data()
    {
        QTest::addColumn<int>("modelId");
        QTest::addColumn<int>("side");
        QTest::addColumn<bool>("radioLink");
        QTest::addColumn<SettingKey>("key");
        QTest::addColumn<bool>("has");
        QTest::newRow("LARK TX bandwidth") << 1231 << 1 << false << SettingKey::Bandwidth << true;
        QTest::newRow("LARK RX bandwidth") << 1232 << 2 << false << SettingKey::Bandwidth << false;
        QTest::newRow("LARK TX channels") << 1231 << 1 << false << SettingKey::Channels << true;
        QTest::newRow("LARK RX channels") << 1232 << 2 << false << SettingKey::Channels << false;
        QTest::newRow("Nimbus2 RX channels") << 1291 << 2 << false << SettingKey::Channels << true;
        // With radioLink set, the answer depends on the model as well: this unit loses Channels,
        // while the next row's keeps it.
        QTest::newRow("Nimbus2 TX on the radio link") << 1289 << 1 << true << SettingKey::Channels << false;
        QTest::newRow("Cirrus-X on the radio link") << 621 << 1 << true << SettingKey::Channels << true;
        QTest::newRow("Cirrus TX name") << 611 << 1 << false << SettingKey::TxName << false;
        QTest::newRow("OPAL TX name") << 1263 << 1 << false << SettingKey::TxName << true;
        QTest::newRow("name on the radio link") << 621 << 1 << true << SettingKey::TxName << false;
        QTest::newRow("fan on the radio link") << 621 << 1 << true << SettingKey::Fan << false;
        QTest::newRow("Nimbus2 high quality") << 1290 << 1 << false << SettingKey::HighQuality << true;
        QTest::newRow("LARK high quality") << 1231 << 1 << false << SettingKey::HighQuality << false;
        // Model 0 and side 0 stand for a unit not identified yet; Region is still offered for it.
        QTest::newRow("region of an unknown model") << 0 << 0 << true << SettingKey::Region << true;
    }

    void unitSettings()
    {
        QFETCH(int, modelId);
        QFETCH(int, side);
        QFETCH(bool, radioLink);
        QFETCH(SettingKey, key);
        QFETCH(bool, has);
        UnitKind unit;
        unit.modelId = modelId;
        unit.side = side;
        unit.radioLink = radioLink;
        QCOMPARE(unitHasSetting(key, unit), has);
    }
};

QTEST_GUILESS_MAIN(TestSettingRules)
#include "tst_settingrules.moc"
