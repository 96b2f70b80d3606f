// The step table as plain data: the fixed order on each road, and what
// every row must carry for the sequencer to run it.
#include "upgradesteps.h"

#include <QtTest>

namespace {

QList<int> order(unsigned road)
{
    QList<int> ids;
    for (const UpgradeStep *step = upgradeStepsBegin(); step != upgradeStepsEnd(); ++step)
        if (step->roads & road)
            ids << step->fileId;
    return ids;
}

}  // namespace

class TestUpgradeSteps : public QObject {
    Q_OBJECT

private slots:
    void fixedOrder_data()
    {
        QTest::addColumn<unsigned>("road");
        QTest::addColumn<QList<int>>("ids");
        QTest::newRow("second generation") << unsigned(UpgradeStep::SecondGeneration)
                                           << QList<int>{0x40, 0x1, 0x2, 0x4, 0x8, 0x10, 0x20};
        QTest::newRow("first generation") << unsigned(UpgradeStep::FirstGeneration)
                                          << QList<int>{0x40, 0x8, 0x10, 0x20};
    }

    void fixedOrder()
    {
        QFETCH(unsigned, road);
        QFETCH(QList<int>, ids);
        QCOMPARE(order(road), ids);
        quint32 bits = 0;
        for (int id : ids)
            bits |= quint32(id);
        QCOMPARE(upgradeStepBits(road), bits);
    }

    // Each row can be run: one bit of its own, a line, an image and a
    // writer; only the controller's flash waits for the bootloader.
    void rowsAreComplete()
    {
        quint32 seen = 0;
        for (const UpgradeStep *step = upgradeStepsBegin(); step != upgradeStepsEnd(); ++step) {
            const QByteArray name = QByteArray::number(step->fileId, 16);
            QVERIFY2(step->fileId > 0 && (step->fileId & (step->fileId - 1)) == 0, name);
            QVERIFY2((seen & quint32(step->fileId)) == 0, name);
            seen |= quint32(step->fileId);
            QVERIFY2(step->startLine.startsWith("Upgrade Status - starting "), name);
            QVERIFY2(step->startLine.endsWith("\n"), name);
            QVERIFY2(step->image && step->write, name);
            QCOMPARE(step->throughBootloader, step->fileId == kite::FileControllerDfu);
            QCOMPARE(upgradeStep(step->fileId), step);
            if (step->after != UpgradeStep::Nothing)
                QVERIFY2(step->reconnectTries > 0, name);
        }
        QVERIFY(!upgradeStep(kite::FileDeviceNotBack));
    }

    // The video processor's restart is needed only for what comes after
    // it on the same road.
    void bitsAfter()
    {
        const UpgradeStep &video = *upgradeStep(kite::FileVideoProcessor);
        QCOMPARE(upgradeBitsAfter(video, UpgradeStep::SecondGeneration), quint32(0x4 | 0x8 | 0x10 | 0x20));
        QCOMPARE(upgradeBitsAfter(*upgradeStep(kite::FileStorage), UpgradeStep::SecondGeneration), quint32(0));
        QCOMPARE(upgradeBitsAfter(*upgradeStep(kite::FileControllerDfu), UpgradeStep::FirstGeneration),
                 quint32(0x8 | 0x10 | 0x20));
    }
};

QTEST_GUILESS_MAIN(TestUpgradeSteps)
#include "tst_upgradesteps.moc"
