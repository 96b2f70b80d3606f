// UpgradePlan as plain data: a package's plan for a unit and what was read
// of the unit in, the verdict of every component, the rules between them
// and the batch out.
#include "upgradeplan.h"

#include <QtTest>

namespace {

const char *verdictName(StepVerdict v)
{
    switch (v) {
    case StepVerdict::Upgrade: return "upgrade";
    case StepVerdict::Downgrade: return "downgrade";
    case StepVerdict::UpToDate: return "up to date";
    case StepVerdict::NotChosen: return "not chosen";
    default: return "not on this link";
    }
}

const char *problemName(PlanProblem p)
{
    switch (p) {
    case PlanProblem::None: return "none";
    case PlanProblem::VersionNotRead: return "not read";
    case PlanProblem::VideoProcessorFirst: return "video processor first";
    case PlanProblem::Radio1First: return "radio 1 first";
    case PlanProblem::MissingFile: return "missing file";
    default: return "not on this link";
    }
}

const char *const Names[] = {"controller", "video", "usb", "radio1", "radio2", "storage", "loader"};

FirmwareComponent componentNamed(const QString &name)
{
    for (int i = 0; i < kFirmwareComponentCount; ++i) {
        if (name == QLatin1String(Names[i]))
            return FirmwareComponent(i);
    }
    qFatal("unknown component %s", qPrintable(name));
    return FirmwareComponent::Controller;
}

// "controller=1.7 radio2=2.1.3.5": the package's plan for the unit, each
// with an image of its own (the video processor's ends in a blank block).
void fillPackage(FirmwareInfo &info, const QString &planned)
{
    for (const QString &item : planned.split(' ', Qt::SkipEmptyParts)) {
        const QStringList kv = item.split('=');
        const FirmwareComponent c = componentNamed(kv[0]);
        PackageEntry e;
        e.name = kv[0] + ".img";
        e.data = QByteArray(1000 + 100 * int(c), char('a' + int(c)));
        if (c == FirmwareComponent::VideoProcessor)
            e.data += QByteArray(256, char(0xFF));
        info.entries << e;
        info.component(c).plannedFile = e.name;
        info.component(c).plannedVersion = kv.value(1);
    }
}

// "controller=1.6 radio1=?": the unit's versions; "?" not read.
UnitReading unitOf(int mode, int modelId, const QString &current)
{
    UnitReading unit;
    unit.usbCommsMode = mode;
    unit.model.modelId = modelId;
    unit.model.serialNumber = quint32(modelId) * 100000u;
    for (int i = 0; i < kUpgradeComponentCount; ++i) {
        unit.current[i] = QStringLiteral("N/A");
        unit.read[i] = true;
    }
    for (const QString &item : current.split(' ', Qt::SkipEmptyParts)) {
        const QStringList kv = item.split('=');
        const int i = int(componentNamed(kv[0]));
        unit.read[i] = kv[1] != "?";
        unit.current[i] = unit.read[i] ? kv[1] : QStringLiteral("not read");
    }
    return unit;
}

}  // namespace

class TestUpgradePlan : public QObject {
    Q_OBJECT

private slots:
    void plan_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("modelId");
        QTest::addColumn<QString>("planned");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("request");  // automatic, wizard, or chosen:NAME,... ; +downgrade, +offlink
        QTest::addColumn<QString>("verdicts");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<int>("bits");

        const QString lark = "controller=1.6 video=2.2.1 radio1=1.0.0 radio2=2.1.3.4";
        QTest::newRow("newer components and storage")
            << 1 << 1232 << "controller=1.7 video=2.3.0 radio1=1.0.0 storage=1" << lark << "automatic"
            << "controller:upgrade video:upgrade radio1:up to date storage:upgrade" << "none" << 0x23;
        QTest::newRow("older controller held back")
            << 1 << 1232 << "controller=1.5 video=2.3.0" << lark << "automatic"
            << "controller:downgrade video:upgrade" << "none" << 0x2;
        QTest::newRow("older controller allowed")
            << 1 << 1232 << "controller=1.5 video=2.3.0" << lark << "automatic+downgrade"
            << "controller:downgrade video:upgrade" << "none" << 0x3;
        // By numbers, not by text: 1.10 is newer than 1.9.
        QTest::newRow("numbers, not text")
            << 1 << 1232 << "controller=1.9" << "controller=1.10" << "automatic" << "controller:downgrade" << "none"
            << 0;
        QTest::newRow("a first-generation radio 2 read with three numbers")
            << 2 << 621 << "radio2=2.1.3.5 radio1=1.0.4" << "radio1=1.0.4 radio2=2.2.0" << "automatic"
            << "radio1:up to date radio2:downgrade" << "none" << 0;
        QTest::newRow("unprogrammed is no downgrade")
            << 1 << 1232 << "video=2.3.0" << "video=0.0.0" << "automatic" << "video:upgrade" << "none" << 0x2;
        QTest::newRow("named components only")
            << 1 << 1232 << "controller=1.7 radio2=2.1.3.4" << lark << "chosen:radio2"
            << "controller:not chosen radio2:upgrade" << "none" << 0x10;
        QTest::newRow("an unread version plans nothing")
            << 1 << 1232 << "controller=1.7 radio2=2.1.3.5" << "controller=? radio2=2.1.3.4" << "automatic"
            << "controller:upgrade radio2:upgrade" << "not read" << 0;
        QTest::newRow("an unread version of what the link cannot write")
            << 3 << 915 << "controller=2.0 video=9.9.9" << "controller=Unknown video=?" << "automatic"
            << "controller:upgrade video:not on this link" << "none" << 0x40;
        QTest::newRow("video processor first")
            << 1 << 1232 << "radio1=1.0.4" << "video=0.0.0 radio1=0.0.0" << "chosen:radio1"
            << "radio1:upgrade" << "video processor first" << 0;
        QTest::newRow("radio 1 first")
            << 1 << 1232 << "radio1=1.0.4 radio2=2.2.0.1" << "radio1=0.0.0 radio2=2.1.3.4" << "chosen:radio2"
            << "radio1:not chosen radio2:upgrade" << "radio 1 first" << 0;
        QTest::newRow("controller through the DFU tool counts no bytes")
            << 2 << 914 << "controller=2.0 video=2.3.0 radio1=1.0.4" << "controller=Unknown video=2.2.1 radio1=1.0.0"
            << "automatic" << "controller:upgrade video:not on this link radio1:upgrade" << "none" << 0x48;
        QTest::newRow("named but not in the package")
            << 1 << 1232 << "controller=1.7" << lark << "chosen:radio2" << "controller:not chosen radio2:upgrade"
            << "not on this link" << 0;
        QTest::newRow("window: checked without a file")
            << 1 << 1232 << "controller=1.7" << lark << "chosen:radio2+offlink"
            << "controller:not chosen radio2:upgrade" << "missing file" << 0;
        QTest::newRow("wizard: radio components only")
            << 1 << 1232 << "controller=1.7 radio1=1.0.4 loader radio2=2.1.3.4 storage=1" << lark << "wizard"
            << "controller:not chosen radio1:upgrade radio2:up to date storage:upgrade" << "none" << 0x28;
        QTest::newRow("wizard on a first-generation link: Radio 1 alone")
            << 2 << 624 << "radio1=1.0.4 radio2=2.2.0.1 storage=1" << "radio1=1.0.0 radio2=2.1.3" << "wizard"
            << "radio1:upgrade radio2:not chosen storage:not chosen" << "none" << 0x8;
    }

    void plan()
    {
        QFETCH(int, mode);
        QFETCH(int, modelId);
        QFETCH(QString, planned);
        QFETCH(QString, current);
        QFETCH(QString, request);
        QFETCH(QString, verdicts);
        QFETCH(QString, problem);
        QFETCH(int, bits);

        FirmwareInfo info;
        fillPackage(info, planned);
        PlanRequest req;
        QString selection = request.section('+', 0, 0);
        req.allowDowngrade = request.contains("+downgrade");
        req.refuseOffLink = !request.contains("+offlink");
        if (selection == "wizard") {
            req.selection = PlanRequest::Wizard;
        } else if (selection.startsWith("chosen:")) {
            req.selection = PlanRequest::Chosen;
            for (const QString &name : selection.mid(7).split(','))
                req.chosen[int(componentNamed(name))] = true;
        }
        const UpgradePlan plan = UpgradePlan::make(info, unitOf(mode, modelId, current), req);

        QStringList seen;
        for (const PlanStep &step : plan.steps())
            seen << QString("%1:%2").arg(Names[int(step.component)], verdictName(step.verdict));
        QCOMPARE(seen.join(' '), verdicts);
        QCOMPARE(QString(problemName(plan.problem())), problem);
        QCOMPARE(plan.requestBits() & (plan.problem() == PlanProblem::None ? ~0 : 0), bits);

        // The batch carries exactly the images of the steps that run, and
        // nothing at all when the plan has a problem.
        const KiteCommsThread::UpgradeBatch batch = plan.batch();
        auto image = [&info](FirmwareComponent c) { return &info.findPackageEntry(info.component(c).plannedFile)->data; };
        const bool ok = plan.problem() == PlanProblem::None;
        QCOMPARE(batch.controller != nullptr, ok && (bits & 0x41) != 0);
        QCOMPARE(batch.controllerThroughDfu, ok && (bits & 0x40) != 0);
        QCOMPARE(batch.videoProcessor != nullptr, ok && (bits & 0x2) != 0);
        QCOMPARE(batch.radio1 != nullptr, ok && (bits & 0x8) != 0);
        QCOMPARE(batch.radio2 != nullptr, ok && (bits & 0x10) != 0);
        QCOMPARE(batch.storage != nullptr, ok && (bits & 0x20) != 0);
        if (batch.radio1)
            QCOMPARE(batch.radio1Loader != nullptr, info.component(FirmwareComponent::Radio1Loader).plannedFile != "");
        // The total: the video processor without its blank tail, a DFU flash not at all.
        qint64 total = 0;
        for (FirmwareComponent c : {FirmwareComponent::Controller, FirmwareComponent::VideoProcessor,
                                    FirmwareComponent::Radio1, FirmwareComponent::Radio2, FirmwareComponent::Storage}) {
            const int bit = upgradeFileId(c, mode);
            if (ok && (bits & bit) && bit != KiteCommsThread::FileControllerDfu)
                total += image(c)->size() - (c == FirmwareComponent::VideoProcessor ? 256 : 0);
        }
        QCOMPARE(plan.totalBytes(), ok ? total : plan.totalBytes());
    }

    void downgradeRule_data()
    {
        QTest::addColumn<int>("component");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("planned");
        QTest::addColumn<bool>("older");
        QTest::newRow("older minor") << int(FirmwareComponent::Controller) << "1.7" << "1.6" << true;
        QTest::newRow("same") << int(FirmwareComponent::Controller) << "1.7" << "1.7" << false;
        QTest::newRow("newer by number") << int(FirmwareComponent::Radio1) << "1.0.9" << "1.0.10" << false;
        QTest::newRow("placeholder") << int(FirmwareComponent::Radio1) << "Not programmed" << "1.0.4" << false;
        QTest::newRow("not read") << int(FirmwareComponent::Radio1) << "not read" << "1.0.4" << false;
        QTest::newRow("radio 2 fourth number") << int(FirmwareComponent::Radio2) << "2.1.3.5" << "2.1.3.4" << true;
        QTest::newRow("radio 2 three against four") << int(FirmwareComponent::Radio2) << "2.1.3" << "2.1.3.0" << false;
        QTest::newRow("radio 2 three older") << int(FirmwareComponent::Radio2) << "2.2.0" << "2.1.3.9" << true;
        QTest::newRow("storage never") << int(FirmwareComponent::Storage) << "2" << "1" << false;
    }

    void downgradeRule()
    {
        QFETCH(int, component);
        QFETCH(QString, current);
        QFETCH(QString, planned);
        QFETCH(bool, older);
        QCOMPARE(isDowngrade(FirmwareComponent(component), current, planned), older);
    }
};

QTEST_GUILESS_MAIN(TestUpgradePlan)
#include "tst_upgradeplan.moc"
