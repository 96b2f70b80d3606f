// The public header as C++ sees it, against the same header compiled as C99.
#include "nv_kite.h"

#include "header_layout.h"

#include <QtTest>

#include <cstddef>
#include <cstring>

// Checks that C and C++ code agree on the public header, by comparing what this C++ file computes
// with what helper functions report from the C side. The handle's field offsets and sizes and the
// constants are compared by name, and fixed expected values catch a change that both languages
// would share. The rows and the C table are therefore tied together by the exact spelling of each
// name.
class HeaderTest : public QObject {
    Q_OBJECT
private slots:
    void layout_data();
    void layout();
    void fieldsFollowWithoutGaps();
    void constants_data();
    void constants();
    void interfaceUsableFromC();
};

#define CXX_FIELD(f, expected)                                                                  \
    QTest::newRow(#f) << QByteArray(#f) << size_t(offsetof(nv_kite_t, f))                       \
                      << sizeof(static_cast<nv_kite_t *>(nullptr)->f) << size_t(expected)

void HeaderTest::layout_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<size_t>("offset");
    QTest::addColumn<size_t>("size");
    QTest::addColumn<size_t>("expectedSize");
    CXX_FIELD(devh, sizeof(void *));
    CXX_FIELD(buf, 64);
    CXX_FIELD(side, 1);
    CXX_FIELD(signature, 64);
    CXX_FIELD(serial, 64);
    CXX_FIELD(version.app, 3);
    CXX_FIELD(version.mac, 4);
    CXX_FIELD(error_msg, 64);
    CXX_FIELD(error, 1);
}

void HeaderTest::layout()
{
    QFETCH(QByteArray, name);
    QFETCH(size_t, offset);
    QFETCH(size_t, size);
    QFETCH(size_t, expectedSize);
    QCOMPARE(size, expectedSize);
    const header_field *fields = nullptr;
    size_t n = c_header_fields(&fields);
    // Linear search by name. A match returns from the test, so the failure after the loop is
    // reached only when the C table lacks the field.
    for (size_t i = 0; i < n; i++) {
        if (name == fields[i].name) {
            QCOMPARE(fields[i].offset, offset);
            QCOMPARE(fields[i].size, size);
            return;
        }
    }
    QFAIL("field missing on the C side");
}

void HeaderTest::fieldsFollowWithoutGaps()
{
    const header_field *fields = nullptr;
    size_t n = c_header_fields(&fields);
    // Without this an empty or one-entry table would pass, as the loop below would compare
    // nothing.
    QVERIFY(n > 1);
    QCOMPARE(fields[0].offset, size_t(0));
    // The table has to be in memory order: a field at offset 8 with size 64 requires the next one
    // at 72, so any padding fails under the name of the field after it.
    for (size_t i = 1; i < n; i++)
        QVERIFY2(fields[i].offset == fields[i - 1].offset + fields[i - 1].size, fields[i].name);
    QCOMPARE(c_handle_size(), sizeof(nv_kite_t));
}

void HeaderTest::constants_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("cxx");
    QTest::addColumn<int>("expected");
// Stores the name for the C lookup, the value C++ sees and the literal it must equal.
#define CONST(n, v) QTest::newRow(#n) << QByteArray(#n) << int(n) << (v)
    CONST(NV_KITE_UNKNOWN, 0);
    CONST(NV_KITE_TX, 1);
    CONST(NV_KITE_RX, 2);
    CONST(IR_CMD_OPEN, 13);
    CONST(IR_CMD_ESC, 11);
    CONST(IR_CMD_SETUP, 10);
    CONST(IR_CMD_PLAY, 114);
    CONST(IR_CMD_UP, 16);
    CONST(IR_CMD_PAUSE, 115);
    CONST(IR_CMD_DOWN, 31);
    CONST(IR_CMD_FW, 116);
    CONST(IR_CMD_RIGHT, 7);
    CONST(IR_CMD_FB, 113);
    CONST(IR_CMD_LEFT, 4);
    CONST(IR_CMD_STATUS, 127);
    CONST(IR_CMD_SELECT, 8);
    CONST(IR_CMD_DELETE, 2);
    CONST(IR_CMD_ADD, 30);
#undef CONST
}

void HeaderTest::constants()
{
    QFETCH(QByteArray, name);
    QFETCH(int, cxx);
    QFETCH(int, expected);
    QCOMPARE(cxx, expected);
    QCOMPARE(c_constant(name.constData()), expected);
}

void HeaderTest::interfaceUsableFromC()
{
    QVERIFY(c_uses_interface());
    QCOMPARE(NV_KITE_API_MAJOR_VERSION, 1);
    QCOMPARE(NV_KITE_API_MINOR_VERSION, 0);
    QCOMPARE(NV_KITE_API_BUILD_VERSION, 0);
}

QTEST_APPLESS_MAIN(HeaderTest)
#include "tst_header.moc"
