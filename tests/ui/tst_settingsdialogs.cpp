// The settings and instruction dialogs alone: what each opens with for a
// device's value, what it gives back, and when OK is refused.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "apiconfiguration.h"
#include "audiophasecontroldialog.h"
#include "configuration.h"
#include "fancontroldialog.h"
#include "highqualitymodedialog.h"
#include "originakiteresetlupdatedialog.h"
#include "osdnamedialog.h"
#include "reconnectusbcabledialog.h"
#include "windowprobe.h"

namespace {

// T appears only in the return type, so callers must name it: child<QLabel>(...).
template <typename T>
T *child(QWidget *w, const char *name)
{
    return namedChild<T>(w, name);
}

// Types text as a keyboard would, whole characters at a time.
void typeText(QWidget *w, const QString &text)
{
    // Steps through UTF-16 units but sends a surrogate pair as one key press. For "A" and an emoji
    // the size is 3: i = 0 sends one unit, i = 1 sends two and moves on to 3, ending the loop.
    for (int i = 0; i < text.size(); ++i) {
        const int length = text.at(i).isHighSurrogate() ? 2 : 1;
        // The key code is 0 because the line edit takes its input from the event's text.
        // sendEvent() delivers before it returns, so events on the stack are enough.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text.mid(i, length));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, text.mid(i, length));
        QApplication::sendEvent(w, &press);
        QApplication::sendEvent(w, &release);
        i += length - 1;
    }
}

// Works for any of these dialogs whose OK button has the object name applyButton.
bool okEnabled(QWidget *d)
{
    return child<QPushButton>(d, "applyButton")->isEnabled();
}

}  // namespace

// Most tests here hand a dialog a device value, check which list entry it selects, and read the
// value back through the getter. A value with no entry leaves OK disabled until something is
// chosen, except in Configuration, which keeps its last choice. The name tests cover the
// conversion between text and a ten-byte field, first through the static functions and then by
// typing. The rest check signals, result codes and which widgets are shown.
class TestSettingsDialogs : public QObject
{
    Q_OBJECT

private slots:
    void apiRegion_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("text");
        // Listed in the order of the dialog's entries, not by number: code 20 is at index 4 while
        // 16 is at index 6. The index therefore cannot be worked out from the code.
        const QList<int> codes{10, 13, 14, 15, 20, 21, 16, 17, 18, 19};
        const QStringList texts{"USA", "Europe Indoors", "Europe Outdoors", "Europe SRD", "Canada Indoors",
                                "Canada Outdoors", "Japan Indoors", "Japan Outdoors", "Australia Indoors",
                                "Australia Outdoors"};
        for (int i = 0; i < codes.size(); ++i)
            QTest::addRow("code %d", codes.at(i)) << codes.at(i) << i << texts.at(i);
        // These lie beside or far from the known codes. Code 4 is a valid region in the
        // Configuration dialog but has no entry here.
        for (int code : {9, 11, 12, 0, 4, 255})
            QTest::addRow("code %d: no item", code) << code << -1 << QString();
    }

    void apiRegion()
    {
        QFETCH(int, code);
        QFETCH(int, index);
        QFETCH(QString, text);
        apiconfiguration d;
        auto *list = child<QComboBox>(&d, "apiCountryComboBox");
        list->setCurrentIndex(3);  // an earlier opening's choice
        // For an unknown code this must drop the earlier choice, giving index -1 and an empty
        // text, rather than leave entry 3 looking like the device's region.
        d.setRegionCode(code);
        QCOMPARE(list->currentIndex(), index);
        QCOMPARE(list->currentText(), text);
        QCOMPARE(d.regionCode(), index < 0 ? -1 : code);
        // Never "no region" as a code: OK waits for a choice.
        QCOMPARE(okEnabled(&d), index >= 0);
        // Choosing an entry by hand must enable OK again after an unknown code; the first entry is
        // code 10.
        list->setCurrentIndex(0);
        QVERIFY(okEnabled(&d));
        QCOMPARE(d.regionCode(), 10);
    }

    void firstGenRegion_data()
    {
        // The indoor column is a list index, 0 for indoors and 1 for outdoors, and applies to
        // Japan, the one country here with two codes, 2 and 7.
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("country");
        QTest::addColumn<int>("indoor");
        QTest::addColumn<bool>("indoorShown");
        QTest::addColumn<int>("result");
        QTest::newRow("USA") << 4 << 0 << 0 << false << 4;
        QTest::newRow("Europe") << 3 << 1 << 0 << false << 3;
        QTest::newRow("Japan indoors") << 2 << 2 << 0 << true << 2;
        QTest::newRow("Japan outdoors") << 7 << 2 << 1 << true << 7;
        // Any other code leaves the last choice (here Japan outdoors).
        QTest::newRow("unknown code keeps the choice") << 10 << 2 << 1 << true << 7;
        QTest::newRow("zero keeps the choice") << 0 << 2 << 1 << true << 7;
    }

    void firstGenRegion()
    {
        QFETCH(int, code);
        QFETCH(int, country);
        QFETCH(int, indoor);
        QFETCH(bool, indoorShown);
        QFETCH(int, result);
        Configuration d;
        // Japan outdoors is set first so that an unknown code has a known choice to keep. Code 10,
        // for example, must still give country 2, indoor 1 and result 7.
        d.setRegionCode(7);
        d.setRegionCode(code);
        QCOMPARE(child<QComboBox>(&d, "countryComboBox")->currentIndex(), country);
        QCOMPARE(child<QComboBox>(&d, "indoorComboBox")->currentIndex(), indoor);
        QCOMPARE(!child<QComboBox>(&d, "indoorComboBox")->isHidden(), indoorShown);
        QCOMPARE(d.regionCode(), result);
        // OK stays enabled even for an unknown code, because the kept choice is still a complete
        // one.
        QVERIFY(okEnabled(&d));
    }

    // Follows the country list as a user would change it: the indoor list appears for index 2 and
    // disappears for the others tried.
    void japanAsksIndoorsOrOutdoors()
    {
        Configuration d;
        auto *country = child<QComboBox>(&d, "countryComboBox");
        auto *indoor = child<QComboBox>(&d, "indoorComboBox");
        QVERIFY(indoor->isHidden());
        country->setCurrentIndex(2);
        QVERIFY(!indoor->isHidden());
        indoor->setCurrentIndex(1);
        QCOMPARE(d.regionCode(), 7);
        // Outdoors was chosen just before, yet the code must now be Europe's 3: the indoor list
        // has no say once another country is selected.
        country->setCurrentIndex(1);
        QVERIFY(indoor->isHidden());
        QCOMPARE(d.regionCode(), 3);
        // With no country there is no code to send, so the getter gives -1 and OK is disabled.
        country->setCurrentIndex(-1);
        QCOMPARE(d.regionCode(), -1);
        QVERIFY(!okEnabled(&d));
    }

    void warningLinkAsksForTheAboutDialog()
    {
        Configuration first;
        apiconfiguration second;
        QSignalSpy a(&first, &Configuration::openAboutDialog);
        QSignalSpy b(&second, &apiconfiguration::openAboutDialog);
        // Emitting the label's own signal stands in for a click on the link, so the test depends
        // on neither the text layout nor a shown window.
        emit child<QLabel>(&first, "warningLabel")->linkActivated("about");
        emit child<QLabel>(&second, "warningLabel")->linkActivated("about");
        QCOMPARE(a.count(), 1);
        QCOMPARE(b.count(), 1);
    }

    // Fan, audio phase and high quality: the device's byte is the list index.
    void modeDialogs_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("index");
        for (const char *d : {"fan", "audio"}) {
            // Values 0 to 2 have entries; 3 is the first one past them, and 15 and 255 lie far
            // outside.
            for (int v : {0, 1, 2})
                QTest::addRow("%s %d", d, v) << d << v << v;
            for (int v : {3, 15, 255})
                QTest::addRow("%s %d: no item", d, v) << d << v << -1;
        }
        QTest::newRow("high quality off") << "hq" << 0 << 0;
        QTest::newRow("high quality on") << "hq" << 1 << 1;
        QTest::newRow("high quality 2: no item") << "hq" << 2 << -1;
    }

    void modeDialogs()
    {
        QFETCH(QString, dialog);
        QFETCH(int, value);
        QFETCH(int, index);
        // All three dialogs are built for each row; d, list and result then point at the one under
        // test so the checks below are written once. They are declared before result because its
        // lambda refers to them.
        FanControlDialog fan;
        AudioPhaseControlDialog audio;
        highqualitymodedialog hq;
        QDialog *d = nullptr;
        QComboBox *list = nullptr;
        std::function<int()> result;
        if (dialog == "fan") {
            d = &fan;
            list = child<QComboBox>(d, "fanCtrlComboBox");
            fan.setFanMode(quint8(value));
            result = [&] { return fan.fanMode(); };
        } else if (dialog == "audio") {
            d = &audio;
            list = child<QComboBox>(d, "audioPhaseCtrlComboBox");
            audio.setAudioPhaseMode(quint8(value));
            result = [&] { return audio.audioPhaseMode(); };
        } else {
            d = &hq;
            list = child<QComboBox>(d, "highQualityModeComboBox");
            hq.setHighQualityMode(quint8(value));
            // The yes/no answer becomes 1 or 0 so that it compares with the list index like the
            // other two modes.
            result = [&] { return hq.highQualityMode() ? 1 : 0; };
        }
        QCOMPARE(list->currentIndex(), index);
        QCOMPARE(okEnabled(d), index >= 0);
        // Without a selected entry there is no meaningful mode to read back, so only the index and
        // the disabled OK are checked.
        if (index >= 0)
            QCOMPARE(result(), value);
        // The last entry checks that a choice made by hand enables OK and is returned as its
        // index, for example 1 for high quality.
        list->setCurrentIndex(list->count() - 1);
        QVERIFY(okEnabled(d));
        QCOMPARE(result(), list->count() - 1);
    }

    void okAcceptsCancelRejects()
    {
        FanControlDialog d;
        QSignalSpy finished(&d, &QDialog::finished);
        d.show();
        QTest::mouseClick(child<QPushButton>(&d, "applyButton"), Qt::LeftButton);
        // The first click has closed the dialog, so it is shown again. One spy records both
        // closings, in order.
        d.show();
        QTest::mouseClick(child<QPushButton>(&d, "closeButton"), Qt::LeftButton);
        QCOMPARE(finished.count(), 2);
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
        QCOMPARE(finished.at(1).at(0).toInt(), int(QDialog::Rejected));
    }

    // The 10-byte name field: UTF-8, zero-padded, cut only between
    // characters.
    void nameField_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("field");
        // The length is passed because a QByteArray built from the literal alone would stop at the
        // first zero and lose the padding.
        QTest::newRow("nine ASCII characters") << "CAMERA-A1" << QByteArray("CAMERA-A1\0", 10);
        QTest::newRow("empty") << "" << QByteArray(10, '\0');
        QTest::newRow("ten ASCII bytes, no terminator") << "ABCDEFGHIJ" << QByteArray("ABCDEFGHIJ", 10);
        QTest::newRow("longer ASCII is cut at ten") << "ABCDEFGHIJKL" << QByteArray("ABCDEFGHIJ", 10);
        // The accented letter takes two bytes, so the six characters fill seven bytes and three
        // zeros follow.
        QTest::newRow("two-byte characters") << QString::fromUtf8("Kam\xC3\xA9ra") << QByteArray("Kam\xC3\xA9ra\0\0\0", 10);
        // Nine bytes of 'A' leave one byte: a two-byte character does not fit.
        QTest::newRow("a character that would straddle byte 10")
            << QString::fromUtf8("AAAAAAAAA\xC3\xA9") << QByteArray("AAAAAAAAA\0", 10);
        // Seven letters and a four-byte character would need eleven bytes, so the character is
        // dropped entirely and zeros fill the last three.
        QTest::newRow("a four-byte character is whole or absent")
            << QString::fromUtf8("AAAAAAA\xF0\x9F\x93\xB7") << QByteArray("AAAAAAA\0\0\0", 10);
    }

    void nameField()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, field);
        QCOMPARE(osdnamedialog::fieldFromName(name), field);
    }

    void nameFromDevice_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QString>("name");
        QTest::newRow("terminated") << QByteArray("TX-1\0\0\0\0\0\0", 10) << "TX-1";
        QTest::newRow("full ten bytes") << QByteArray("0123456789", 10) << "0123456789";
        // The input has 13 bytes without a zero, so the limit of ten must come from the function
        // itself and not from a terminator.
        QTest::newRow("never beyond ten bytes") << QByteArray("0123456789ABC", 13) << "0123456789";
        // Reading ends at the first zero: whatever the device left after it must not show up in
        // the name.
        QTest::newRow("garbage after the terminator") << QByteArray("AB\0XYZ\0\0\0\0", 10) << "AB";
        QTest::newRow("UTF-8") << QByteArray("Kam\xC3\xA9ra\0\0\0", 10) << QString::fromUtf8("Kam\xC3\xA9ra");
    }

    void nameFromDevice()
    {
        QFETCH(QByteArray, field);
        QFETCH(QString, name);
        QCOMPARE(osdnamedialog::nameFromField(field), name);
    }

    // Typing stops at nine characters and at ten bytes, so what is sent is
    // what the operator sees.
    void nameTyping_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        // Here the character limit acts first: nine characters are only nine bytes, yet the tenth
        // is refused.
        QTest::newRow("ten ASCII characters") << "ABCDEFGHIJ" << "ABCDEFGHI";
        // Here the byte limit acts first: five two-byte characters fill the ten bytes, so the
        // sixth is refused although only five characters are in the box.
        QTest::newRow("two-byte characters up to ten bytes")
            << QString::fromUtf8("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")
            << QString::fromUtf8("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
        // Four ASCII bytes and two three-byte characters make exactly ten, so everything is
        // accepted.
        QTest::newRow("mixed") << QString::fromUtf8("CAM \xE2\x82\xAC\xE2\x82\xAC") << QString::fromUtf8("CAM \xE2\x82\xAC\xE2\x82\xAC");
        // One more ASCII byte makes 5 + 3 = 8 after the first three-byte character; the second
        // would reach 11 and is refused.
        QTest::newRow("mixed, one too many") << QString::fromUtf8("CAM1 \xE2\x82\xAC\xE2\x82\xAC")
                                             << QString::fromUtf8("CAM1 \xE2\x82\xAC");
    }

    void nameTyping()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        osdnamedialog d;
        auto *edit = child<QLineEdit>(&d, "TxOsdNameLineEdit");
        d.show();
        // Keys are sent one character at a time so that the limits act on each insertion, as they
        // do for an operator.
        typeText(edit, typed);
        QCOMPARE(edit->text(), shown);
        QCOMPARE(d.osdName(), osdnamedialog::fieldFromName(shown));
        // Decoding can keep the padding as null characters, so they are removed. What remains must
        // be the whole visible text, which shows that nothing was cut on the way to the field.
        QCOMPARE(QString::fromUtf8(d.osdName()).remove(QChar(0)), shown);
    }

    void nameDialogRoundTrip()
    {
        osdnamedialog d;
        d.setOsdName("LIVE CAM");
        // Eight characters leave two padding zeros, and the field is ten bytes long whatever the
        // name.
        QCOMPARE(d.osdName(), QByteArray("LIVE CAM\0\0", 10));
        QCOMPARE(child<QLineEdit>(&d, "TxOsdNameLineEdit")->maxLength(), 9);
        QVERIFY(child<QLineEdit>(&d, "TxOsdNameLineEdit")->isClearButtonEnabled());
    }

    // Every way out of the reset instructions cancels the upgrade, once;
    // hiding them (the bootloader has appeared) does not.
    void resetDialogCancels_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("cancels");
        QTest::newRow("Cancel Upgrade button") << "button" << 1;
        QTest::newRow("window closed") << "close" << 1;
        QTest::newRow("Escape") << "escape" << 1;
        QTest::newRow("hidden by the upgrade") << "hide" << 0;
    }

    // Closing the window and pressing Escape both lead to reject() in a QDialog. An exact count
    // therefore also catches a signal sent twice, once for the close and once for the rejection.
    void resetDialogCancels()
    {
        QFETCH(QString, how);
        QFETCH(int, cancels);
        OriginaKiteResetlUpdateDialog d;
        QSignalSpy cancel(&d, &OriginaKiteResetlUpdateDialog::cancelUpgrade);
        d.show();
        // The mouse and key events below are meant for a window that is on screen, so the test
        // waits until it is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        auto *button = child<QPushButton>(&d, "closeButton");
        QCOMPARE(button->text(), QString("Cancel Upgrade"));
        if (how == "button")
            QTest::mouseClick(button, Qt::LeftButton);
        else if (how == "close")
            QVERIFY(d.close());
        else if (how == "escape")
            QTest::keyClick(&d, Qt::Key_Escape);
        else
            d.hide();
        QVERIFY(!d.isVisible());
        QCOMPARE(cancel.count(), cancels);
    }

    void resetDialogPictures()
    {
        OriginaKiteResetlUpdateDialog d;
        auto *twoK = child<QLabel>(&d, "sdi2ktxLabel");
        auto *rx = child<QLabel>(&d, "sdi300rxLabel");
        auto *tx = child<QLabel>(&d, "sdi300txLabel");
        // A null pixmap would mean the picture did not load. The object name in the message tells
        // which of the three labels failed.
        for (QLabel *l : {twoK, rx, tx})
            QVERIFY2(!l->pixmap(Qt::ReturnByValue).isNull(), qPrintable(l->objectName()));
        QVERIFY(twoK->isHidden());
        QVERIFY(!rx->isHidden() && !tx->isHidden());
        // The dialog opens with the rx and tx pictures; this call swaps them for the 2k one, so
        // the two sets are never shown together.
        d.showSdi2kTxPicture();
        QVERIFY(!twoK->isHidden());
        QVERIFY(rx->isHidden() && tx->isHidden());
    }

    void reconnectDialogHasNoButtons()
    {
        reconnectUSBcableDialog d;
        QCOMPARE(d.windowTitle(), QString("User Action Required"));
        // findChildren() searches the whole widget tree, so buttons nested in a button box or
        // frame would be found too.
        QVERIFY(d.findChildren<QPushButton *>().isEmpty());
    }
};

// This defines main(), so the tests here build into a program of their own and cannot be linked
// with another file that uses the same macro.
QTEST_MAIN(TestSettingsDialogs)
#include "tst_settingsdialogs.moc"
