// The elapsed time and estimate shown for long upgrade steps.
#include "steptimer.h"

#include <QtTest>

// Feeds lists of progress reports to a fresh StepTimer for each row and compares its text at a
// given time. All times are plain millisecond values passed in, so no row waits on a real clock.
struct Report {
    int fileId;
    qint64 done, total, at;
};
Q_DECLARE_METATYPE(QList<Report>)

class TestStepTimer : public QObject {
    Q_OBJECT

private slots:
    void text_data()
    {
        QTest::addColumn<QList<Report>>("reports");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing yet") << QList<Report>{} << qint64(50000) << "";
        // One millisecond short of 10 s still gives an empty text.
        QTest::newRow("a short step says nothing") << QList<Report>{{2, 0, 100, 0}, {2, 50, 100, 9000}}
                                                   << qint64(9999) << "";
        QTest::newRow("half way after 20 s") << QList<Report>{{2, 0, 100, 1000}, {2, 50, 100, 21000}}
                                             << qint64(21000) << "Elapsed 0:20, about 0:20 left";
        QTest::newRow("no bytes yet: no estimate") << QList<Report>{{4, 0, 100, 0}} << qint64(65000)
                                                   << "Elapsed 1:05";
        // File 8 first reports at 30000, so only 5 s count at 35000, not the 35 s since file 2
        // began.
        QTest::newRow("a new step starts its own clock")
            << QList<Report>{{2, 0, 100, 0}, {2, 100, 100, 30000}, {8, 10, 1000, 30000}} << qint64(35000) << "";
        // The estimate runs on to `now`, not the last report: 3723 s for 1 of 4 leaves 3 * 3723 =
        // 11169 s, or 3:06:09.
        QTest::newRow("an hour and more") << QList<Report>{{16, 1, 4, 0}, {16, 1, 4, 3600000}} << qint64(3723000)
                                          << "Elapsed 1:02:03, about 3:06:09 left";
        QTest::newRow("all done: no estimate") << QList<Report>{{32, 0, 10, 0}, {32, 10, 10, 12000}} << qint64(12000)
                                               << "Elapsed 0:12";
    }

    void text()
    {
        QFETCH(QList<Report>, reports);
        QFETCH(qint64, now);
        QFETCH(QString, text);
        StepTimer timer;
        for (const Report &r : reports)
            timer.progress(r.fileId, r.done, r.total, r.at);
        QCOMPARE(timer.text(now), text);
    }
};

QTEST_APPLESS_MAIN(TestStepTimer)
#include "tst_steptimer.moc"
