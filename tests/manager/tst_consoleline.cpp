// The console's line syntax as the worker reads it: the command word, the
// joined arguments, the equals sign, lists, assignments and ranges.
#include "consoleline.h"

#include <QtTest>

// Table-driven checks of the console's parsing functions: Qt Test runs a test slot once for each
// row its _data slot adds, and the columns are looked up by name, so the two must use the same
// names and types. The split test looks at the parsed line alone, while the assignment and range
// tests pass the parsed line on to a second function, so a change in the splitting can fail all
// three. The numbers test calls the list function directly with its own upper limit. No state is
// kept between tests.
class TestConsoleLine : public QObject {
    Q_OBJECT

private slots:
    void split_data();
    void split();
    void numbers_data();
    void numbers();
    void assignment_data();
    void assignment();
    void range_data();
    void range();
};

void TestConsoleLine::split_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<bool>("hasEquals");
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::newRow("word alone") << "amimonside" << "amimonside" << "" << false << "" << "";
    // Only the command word is put in lower case; the arguments are left as typed, as the osdname
    // row below shows.
    QTest::newRow("command in any case") << "StorageReadRange x=1,2" << "storagereadrange" << "x=1,2" << true << "x"
                                         << "1,2";
    // Without an equals sign the whole argument text counts as the left side and the right side
    // stays empty.
    QTest::newRow("list") << "storage 5" << "storage" << "5" << false << "5" << "";
    QTest::newRow("spaces after commas") << "storage 5, 6,  7" << "storage" << "5,6,7" << false << "5,6,7" << "";
    // White space is dropped from the arguments before they are cut: "5 = 1 , 2" becomes "5=1,2",
    // which gives "5" on the left and "1,2" on the right.
    QTest::newRow("spaces around the equals sign") << "storage 5 = 1 , 2" << "storage" << "5=1,2" << true << "5"
                                                   << "1,2";
    QTest::newRow("run of spaces after the command") << "apicmd    88" << "apicmd" << "88" << false << "88" << "";
    QTest::newRow("tab and line feed are white space") << "storage\t5\n=\t3" << "storage" << "5=3" << true << "5"
                                                       << "3";
    // The left and right sides are the same here as for "apicmd 100"; only hasEquals tells an
    // empty assignment from a plain argument.
    QTest::newRow("equals sign with nothing after") << "apicmd 100=" << "apicmd" << "100=" << true << "100" << "";
    QTest::newRow("equals sign with nothing before") << "storage =4" << "storage" << "=4" << true << "" << "4";
    // The cut is made at the first equals sign, so "5=1=2" gives "5" and "1=2".
    QTest::newRow("second equals sign stays on the right") << "storage 5=1=2" << "storage" << "5=1=2" << true << "5"
                                                           << "1=2";
    QTest::newRow("arguments keep their case") << "osdname = My Cam" << "osdname" << "=MyCam" << true << ""
                                               << "MyCam";
    // The command ends at the first white space, not where letters turn into digits.
    QTest::newRow("command glued to its argument") << "storage5" << "storage5" << "" << false << "" << "";
    // The line is not trimmed first: nothing stands before the first space, so the command is
    // empty and the rest all becomes arguments.
    QTest::newRow("leading space: empty command") << " storage 5" << "" << "storage5" << false << "storage5" << "";
    QTest::newRow("empty line") << "" << "" << "" << false << "" << "";
}

void TestConsoleLine::split()
{
    QFETCH(QString, line);
    const ConsoleLine parsed = parseConsoleLine(line);
    QTEST(parsed.command, "command");
    QTEST(parsed.arguments, "arguments");
    QTEST(parsed.hasEquals, "hasEquals");
    QTEST(parsed.left, "left");
    QTEST(parsed.right, "right");
}

void TestConsoleLine::numbers_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<int>("max");
    QTest::addColumn<QVector<int>>("numbers");
    QTest::newRow("one") << "5" << 255 << QVector<int>{5};
    // The numbers keep the order they were typed in; nothing is sorted.
    QTest::newRow("several in order") << "9,1,300" << 65535 << QVector<int>{9, 1, 300};
    QTest::newRow("empty list") << "" << 255 << QVector<int>{};
    QTest::newRow("empty items") << ",5,,6," << 255 << QVector<int>{5, 6};
    // An item must be a decimal number as a whole: "7a" is dropped rather than read as 7, and hex
    // and exponent forms are dropped too.
    QTest::newRow("items that do not parse") << "x,5,0x10,1e2,7a" << 255 << QVector<int>{5};
    // A leading zero does not mean octal: "010" is 10, not 8.
    QTest::newRow("decimal, leading zeros") << "010,007" << 255 << QVector<int>{10, 7};
    // The range runs from 0 to max with both ends included. Items outside it are left out, not
    // clamped, so the later ones move up.
    QTest::newRow("outside the range") << "256,255,-1,0" << 255 << QVector<int>{255, 0};
    QTest::newRow("too big for any number") << "99999999999,3" << 65535 << QVector<int>{3};
}

void TestConsoleLine::numbers()
{
    QFETCH(QString, list);
    QFETCH(int, max);
    QTEST(consoleNumbers(list, max), "numbers");
}

void TestConsoleLine::assignment_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("target");
    QTest::addColumn<QVector<int>>("values");
    QTest::newRow("cell and bytes") << "storage 5 = 1, 2" << true << 5 << QVector<int>{1, 2};
    QTest::newRow("no values") << "apicmd 100=" << true << 100 << QVector<int>{};
    // The values have their own limit of 255, although the test passes 65535, which bounds the
    // target only: 256 and -3 go, 1 stays.
    QTest::newRow("values beyond a byte skipped") << "storage 5=256,1,-3" << true << 5 << QVector<int>{1};
    // In the rows that fail, the target and values only fill the columns; the test does not
    // compare them.
    QTest::newRow("no equals sign") << "storage 5" << false << 0 << QVector<int>{};
    QTest::newRow("target does not parse") << "storage x=1" << false << 0 << QVector<int>{};
    QTest::newRow("no target") << "storage =1" << false << 0 << QVector<int>{};
    // The left side must be a single number; the first of several is not picked out.
    QTest::newRow("two targets") << "storage 5,6=1" << false << 0 << QVector<int>{};
    // One above the limit of 65535 that the test passes in.
    QTest::newRow("target out of range") << "storage 65536=1" << false << 0 << QVector<int>{};
}

void TestConsoleLine::assignment()
{
    QFETCH(QString, line);
    QFETCH(bool, ok);
    int target = 0;
    QVector<int> values;
    QCOMPARE(consoleAssignment(parseConsoleLine(line), 65535, &target, &values), ok);
    if (ok) {
        QTEST(target, "target");
        QTEST(values, "values");
    }
}

void TestConsoleLine::range_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::newRow("any text before the equals sign") << "storagereadrange cells = 3, 9" << true << 3 << 9;
    QTest::newRow("nothing before the equals sign") << "storagereadrange =3,9" << true << 3 << 9;
    // The two numbers are handed over as typed, so a caller can get a first that is larger than
    // the last.
    QTest::newRow("first above last") << "storagereadrange x=9,3" << true << 9 << 3;
    // The "a" is dropped before the numbers are counted, so 3 and 9 become the first and second.
    QTest::newRow("a number that does not parse is skipped") << "storagereadrange x=a,3,9" << true << 3 << 9;
    QTest::newRow("more than two: the first two") << "storagereadrange x=1,2,3" << true << 1 << 2;
    QTest::newRow("one number") << "storagereadrange x=3" << false << 0 << 0;
    // Two items but only one number: "b" is dropped, and one number is not a range.
    QTest::newRow("one number parses") << "storagereadrange x=3,b" << false << 0 << 0;
    QTest::newRow("no equals sign") << "storagereadrange 3,9" << false << 0 << 0;
    QTest::newRow("empty") << "storagereadrange" << false << 0 << 0;
}

void TestConsoleLine::range()
{
    QFETCH(QString, line);
    QFETCH(bool, ok);
    // No row expects -1, so a call that returns true without setting both results fails the
    // comparison.
    int first = -1, last = -1;
    QCOMPARE(consoleRange(parseConsoleLine(line), 65535, &first, &last), ok);
    if (ok) {
        QTEST(first, "first");
        QTEST(last, "last");
    }
}

QTEST_APPLESS_MAIN(TestConsoleLine)
#include "tst_consoleline.moc"
