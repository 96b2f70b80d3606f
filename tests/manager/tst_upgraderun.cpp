// UpgradeRun fed with the worker's reports in a given order: what its
// watchers are told, and that a run ends once, with one outcome, however
// the reports come after it.
#include "kemu.h"
#include "upgraderun.h"

#include <QtTest>

namespace {

const char *outcomeName(UpgradeRun::Outcome o)
{
    switch (o) {
    case UpgradeRun::Outcome::Done: return "done";
    case UpgradeRun::Outcome::Failed: return "failed";
    case UpgradeRun::Outcome::NotBack: return "not back";
    case UpgradeRun::Outcome::Cancelled: return "cancelled";
    default: return "none";
    }
}

}  // namespace

class TestUpgradeRun : public QObject {
    Q_OBJECT

private slots:
    void init() { kemu::reset(); }

    void reports_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("bits");
        QTest::addColumn<QString>("options");  // versions, return-after-cancel
        QTest::addColumn<QString>("reports");
        QTest::addColumn<QString>("told");

        QTest::newRow("two steps and the return")
            << 1 << 0x3 << "" << "ok 1, ok 2, conn 0 0, conn 1 1, info 2"
            << "started | ended 1 ok | ended 2 ok | written | > conn 0 0 | > conn 1 1 | > info 2 | done";
        QTest::newRow("the identity before the loss does not count")
            << 1 << 0x1 << "" << "ok 1, info 2, conn 0 0, conn 1 1, info 4, info 2"
            << "started | ended 1 ok | written | > info 2 | > conn 0 0 | > conn 1 1 | > info 4 | > info 2 | done";
        QTest::newRow("a failed step")
            << 1 << 0x3 << "" << "ok 1, fail 2, ok 2" << "started | ended 1 ok | ended 2 failed | failed | > ok 2";
        QTest::newRow("a failure while the return is awaited ends it")
            << 1 << 0x3 << "" << "ok 1, ok 2, fail 80, conn 1 1, info 2"
            << "started | ended 1 ok | ended 2 ok | written | failed | > conn 1 1 | > info 2";
        QTest::newRow("not back in time")
            << 1 << 0x1 << "" << "ok 1, wait 150, conn 1 1, info 2"
            << "started | ended 1 ok | written | > wait 150 | not back | > conn 1 1 | > info 2";
        QTest::newRow("cancel during a write")
            << 1 << 0x3 << "" << "progress 1 10 100, cancel, fail 1"
            << "started | step 1 | progress 1 10/100 | > cancel | ended 1 failed | cancelled";
        QTest::newRow("cancel during the return wait")
            << 1 << 0x3 << "" << "ok 1, ok 2, cancel, conn 0 0, conn 1 1, info 2"
            << "started | ended 1 ok | ended 2 ok | written | > cancel | cancelled | > conn 0 0 | > conn 1 1 | > info 2";
        QTest::newRow("the last step done after a cancel")
            << 1 << 0x1 << "" << "cancel, ok 1, conn 0 0, conn 1 1, info 2"
            << "started | > cancel | ended 1 ok | written | > conn 0 0 | > conn 1 1 | > info 2 | done";
        QTest::newRow("first generation: read again on the same link")
            << 2 << 0x18 << "" << "ok 8, ok 10, info 20"
            << "started | ended 8 ok | ended 10 ok | written | > info 20 | done";
        QTest::newRow("back only with the rewritten versions read")
            << 1 << 0x3 << "versions" << "ok 1, ok 2, conn 0 0, conn 1 1, info 2, info 4, info 8"
            << "started | ended 1 ok | ended 2 ok | written | > conn 0 0 | > conn 1 1 | > info 2 | > info 4 | > info 8 "
               "| done";
        QTest::newRow("cancelled between steps, the unit read back")
            << 1 << 0x3 << "versions,return-after-cancel" << "ok 1, cancel, wait 150, conn 0 0, conn 1 1, info 6"
            << "started | ended 1 ok | > cancel | > wait 150 | > conn 0 0 | > conn 1 1 | > info 6 | cancelled back";
        QTest::newRow("cancelled before anything was written")
            << 1 << 0x3 << "versions,return-after-cancel" << "cancel, wait 150"
            << "started | > cancel | > wait 150 | cancelled back";
        QTest::newRow("the bootloader, and the radio's restart")
            << 2 << 0x40 << "" << "progress 40 -1 5000, progress 200 0 0, progress 400 0 0, ok 40, conn 0 0, conn 1 1, info 2"
            << "started | bootloader | radio restarting | radio back | ended 40 ok | written | > conn 0 0 | > conn 1 1 "
               "| > info 2 | done";
    }

    void reports()
    {
        QFETCH(int, mode);
        QFETCH(int, bits);
        QFETCH(QString, options);
        QFETCH(QString, reports);
        QFETCH(QString, told);

        // A worker that never runs: the run sees only the reports given here.
        KiteCommsThread worker;
        FirmwareInfo info;
        PlanRequest request;
        request.selection = PlanRequest::Chosen;
        request.refuseOffLink = false;
        for (int i = 0; i < kUpgradeComponentCount; ++i) {
            const FirmwareComponent c = FirmwareComponent(i);
            if (!(bits & upgradeFileId(c, mode)))
                continue;
            PackageEntry e;
            e.name = QString::number(i);
            e.data = QByteArray(100 * (i + 1), 'x');
            info.entries << e;
            info.component(c).plannedFile = e.name;
            info.component(c).plannedVersion = "9.9.9";
            request.chosen[i] = true;
        }
        UnitReading unit;
        unit.usbCommsMode = mode;
        unit.model.modelId = mode == 1 ? 1232 : 914;
        const UpgradePlan plan = UpgradePlan::make(info, unit, request);
        QCOMPARE(plan.requestBits(), bits);

        UpgradeRun run(&worker);
        run.setReturnWait(100);
        run.setAwaitVersions(options.contains("versions"));
        run.setReturnAfterCancel(options.contains("return-after-cancel"));
        QStringList seen;
        connect(&run, &UpgradeRun::started, this, [&] { seen << "started"; });
        connect(&run, &UpgradeRun::stepStarted, this, [&](int id) { seen << QString("step %1").arg(id, 0, 16); });
        connect(&run, &UpgradeRun::stepProgress, this, [&](int id, qint64 done, qint64 total) {
            seen << QString("progress %1 %2/%3").arg(id, 0, 16).arg(done).arg(total);
        });
        connect(&run, &UpgradeRun::stepEnded, this, [&](int id, bool ok) {
            seen << QString("ended %1 %2").arg(id, 0, 16).arg(ok ? "ok" : "failed");
        });
        connect(&run, &UpgradeRun::bootloaderAwaited, this, [&] { seen << "bootloader"; });
        connect(&run, &UpgradeRun::radioRestarting, this, [&] { seen << "radio restarting"; });
        connect(&run, &UpgradeRun::radioBack, this, [&] { seen << "radio back"; });
        connect(&run, &UpgradeRun::allStepsWritten, this, [&] { seen << "written"; });
        connect(&run, &UpgradeRun::ended, this, [&](UpgradeRun::Outcome o) {
            seen << QString(outcomeName(o)) + (o == UpgradeRun::Outcome::Cancelled && run.unitBack() ? " back" : "");
        });
        run.start(plan);
        QCOMPARE(worker.upgradeRequests(), quint32(bits));

        for (const QString &report : reports.split(", ")) {
            const QStringList w = report.split(' ');
            // Reports after the run has ended are logged, to show they change nothing.
            const bool after = run.phase() == UpgradeRun::Phase::Ended;
            if (after || w[0] == "cancel" || w[0] == "wait" || w[0] == "conn" || w[0] == "info")
                seen << "> " + report;
            if (w[0] == "ok" || w[0] == "fail")
                run.upgradeFinished(w[0] == "ok", w[1].toInt(nullptr, 16));
            else if (w[0] == "progress")
                run.upgradeProgess(w[2].toLongLong(), w[3].toLongLong(), w[1].toInt(nullptr, 16));
            else if (w[0] == "conn")
                run.connectionChange(w[1] == "1", w[2].toInt());
            else if (w[0] == "info")
                run.deviceInfoChanged(w[1].toInt(nullptr, 16));
            else if (w[0] == "cancel")
                run.cancel();
            else if (w[0] == "wait")
                QTest::qWait(w[1].toInt());
            QCoreApplication::processEvents();
        }
        QTest::qWait(150);
        QCOMPARE(seen.join(" | "), told);
        QCOMPARE(run.phase(), UpgradeRun::Phase::Ended);
        // Bytes of the steps written, as the plan counts them.
        qint64 written = 0;
        for (const PlanStep &s : plan.steps())
            if (run.writtenBits() & s.fileId)
                written += s.countedBytes;
        QCOMPARE(run.bytesDone(), written);
    }
};

QTEST_GUILESS_MAIN(TestUpgradeRun)
#include "tst_upgraderun.moc"
