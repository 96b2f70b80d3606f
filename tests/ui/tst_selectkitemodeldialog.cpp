// The model selection dialog on its own: family and side lists, the mapping
// to the main window's model list, preselection.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "modelcatalogue.h"
#include "selectkitemodeldialog.h"

// Drives the dialog through its child widgets and its public methods, and checks how a family and
// a side together map to one position in a flat model list. Positions 0 to 21 are models; 22 is
// what the dialog reports while the choice is incomplete. A slot ending in _data supplies the rows
// for the test slot of the same name, which runs once per row. Each run builds its own dialog, so
// no choice carries over between rows.
class TestSelectKiteModelDialog : public QObject
{
    Q_OBJECT

private:
    // These lookups go by object name, so the strings must match the names the dialog gives its
    // widgets; findChild returns null for a name it cannot find.
    QComboBox *families(SelectKiteModelDialog &d) { return d.findChild<QComboBox *>("origKiteComboBox"); }
    QComboBox *sides(SelectKiteModelDialog &d) { return d.findChild<QComboBox *>("origKiteRxTxComboBox"); }
    QLabel *note(SelectKiteModelDialog &d) { return d.findChild<QLabel *>("warningUpgradableLabel"); }

    static QStringList comboTexts(QComboBox *box)
    {
        QStringList texts;
        for (int i = 0; i < box->count(); ++i)
            texts << box->itemText(i);
        return texts;
    }

private slots:
    // The dialog is never shown here, so isVisible() would be false for any child; isHidden()
    // tells whether the widget itself was hidden.
    void construction()
    {
        SelectKiteModelDialog d;
        // The meta object reports the dialog's own name only if the class carries Q_OBJECT;
        // otherwise it would give that of a base class.
        QCOMPARE(d.metaObject()->className(), "SelectKiteModelDialog");
        QCOMPARE(d.windowTitle(), QString("Device Selection"));
        QCOMPARE(d.findChild<QPushButton *>("applyButton")->text(), QString("OK"));
        QCOMPARE(d.findChild<QPushButton *>("closeButton")->text(), QString("Cancel"));
        QCOMPARE(comboTexts(families(d)), SelectKiteModelDialog::familyTexts());
        QCOMPARE(families(d)->currentIndex(), -1);
        QVERIFY(sides(d)->isHidden());
        QVERIFY(note(d)->isHidden());
        QCOMPARE(d.selectedModelIndex(), 22);
    }

    void familyRebuildsSideList_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<QStringList>("expected");
        // The same side position means different things per family: position 1 is HDMI RX for
        // family 0 but SDI TX for family 2.
        QTest::newRow("Cirrus") << 0 << QStringList{"HDMI TX", "HDMI RX"};
        QTest::newRow("Cirrus-X") << 2 << QStringList{"HDMI TX", "SDI TX", "SDI RX"};
        QTest::newRow("Ember") << 4 << QStringList{"HDMI RX", "SDI RX"};
        QTest::newRow("Opal") << 6 << QStringList{"HDMI TX", "HDMI RX", "SDI TX", "SDI RX"};
        QTest::newRow("Nimbus2") << 7 << QStringList{"HDMI/SDI TX", "SDI TX", "SDI RX"};
        QTest::newRow("none") << -1 << QStringList{};
        QTest::newRow("beyond") << 8 << QStringList{};
    }

    void familyRebuildsSideList()
    {
        QFETCH(int, family);
        QFETCH(QStringList, expected);
        SelectKiteModelDialog d;
        // A previous family's entries must not survive the rebuild.
        d.on_origKiteComboBox_activated(6);
        // Called directly because activated() is emitted for user actions only, not when code
        // changes the current index.
        d.on_origKiteComboBox_activated(family);
        QCOMPARE(comboTexts(sides(d)), expected);
        QVERIFY(!sides(d)->isHidden());
        QVERIFY(!note(d)->isHidden());
    }

    // Every model list entry round-trips through the dialog, and the family
    // and side it shows name the same model as the catalogue's list text.
    void setModelIndexRoundTrip_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < 22; ++i)
            QTest::newRow(qPrintable(modelListText(i).trimmed())) << i;
    }

    void setModelIndexRoundTrip()
    {
        QFETCH(int, index);
        SelectKiteModelDialog d;
        d.setModelIndex(index);
        QCOMPARE(d.selectedModelIndex(), index);
        // Family and side joined with a space must spell the list text, as in a family followed by
        // "SDI TX"; both are put in upper case so only the letters count.
        const QString shown = families(d)->currentText() + ' ' + sides(d)->currentText();
        QCOMPARE(shown.toUpper(), modelListText(index).trimmed().toUpper());
        // The combined "HDMI/SDI TX" entry also ends in TX, so it counts as side 1 like the plain
        // ones.
        const int side = sides(d)->currentText().endsWith("TX") ? 1 : 2;
        QCOMPARE(modelSide(modelIdForListIndex(index)), side);
        QVERIFY(!sides(d)->isHidden());
    }

    void incompleteChoiceIsOther_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<int>("side");
        QTest::newRow("no family") << -1 << -1;
        QTest::newRow("family only") << 3 << -1;
        // Family 0 has two sides, at positions 0 and 1, so 2 is the first position past its end.
        QTest::newRow("side past the family's list") << 0 << 2;
    }

    void incompleteChoiceIsOther()
    {
        QFETCH(int, family);
        QFETCH(int, side);
        SelectKiteModelDialog d;
        // Starting from a complete choice means the final 22 must come from the change, not from a
        // new dialog's default.
        d.setModelIndex(16);
        families(d)->setCurrentIndex(family);
        d.on_origKiteComboBox_activated(family);
        if (side >= sides(d)->count() && side >= 0) {
            // Positions a family does not have cannot be chosen in the box;
            // force one through a longer family's list.
            d.on_origKiteComboBox_activated(6);
            sides(d)->setCurrentIndex(side);
            // Only the family box moves back. The side list still holds family 6's four entries,
            // so position 2 stays selected beside family 0.
            families(d)->setCurrentIndex(family);
        } else {
            sides(d)->setCurrentIndex(side);
        }
        QCOMPARE(d.selectedModelIndex(), 22);
    }

    void otherIndexClearsChoice_data()
    {
        QTest::addColumn<int>("index");
        QTest::newRow("Other") << 22;
        QTest::newRow("none") << -1;
        QTest::newRow("beyond") << 40;
    }

    void otherIndexClearsChoice()
    {
        QFETCH(int, index);
        SelectKiteModelDialog d;
        // A real model comes first so that there is a family and a side list to clear.
        d.setModelIndex(5);
        d.setModelIndex(index);
        QCOMPARE(families(d)->currentIndex(), -1);
        QCOMPARE(sides(d)->count(), 0);
        QCOMPARE(d.selectedModelIndex(), 22);
        QVERIFY(!sides(d)->isHidden());
    }

    void buttonsCloseTheDialog_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("result");
        QTest::newRow("OK") << "applyButton" << int(QDialog::Accepted);
        QTest::newRow("Cancel") << "closeButton" << int(QDialog::Rejected);
    }

    void buttonsCloseTheDialog()
    {
        QFETCH(QString, button);
        QFETCH(int, result);
        SelectKiteModelDialog d;
        d.setModelIndex(11);
        // finished() carries the result code as its only argument, which is read back below as
        // at(0).at(0).
        QSignalSpy finished(&d, &QDialog::finished);
        d.show();
        QTest::mouseClick(d.findChild<QPushButton *>(button), Qt::LeftButton);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), result);
        QVERIFY(!d.isVisible());
        // The choice stays for the next opening.
        QCOMPARE(d.selectedModelIndex(), 11);
    }
};

// Supplies main() with an application object and runs the private slots. The .moc include below is
// needed because a Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestSelectKiteModelDialog)
#include "tst_selectkitemodeldialog.moc"
