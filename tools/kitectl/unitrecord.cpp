#include "unitrecord.h"

#include "recordwatcher.h"
#include "servicerecord.h"
#include "upgradeplan.h"

#include <QFile>
#include <QMutex>
#include <QTextStream>

#include <atomic>

namespace {

QMutex g_locationLock;
QString g_location;
int g_depth = 0;  // kitectlMain calls running, one inside the other
// Said once per command, however many units (--all) find the record closed.
std::atomic<bool> g_problemSaid{false};

}  // namespace

ServiceRecordOption::ServiceRecordOption(QStringList *arguments)
{
    QString location;
    for (int i = 0; i < arguments->size(); ++i) {
        if (arguments->at(i) == QLatin1String("--"))
            break;
        if (arguments->at(i) != QLatin1String("--service-record"))
            continue;
        if (i + 1 >= arguments->size() || arguments->at(i + 1).isEmpty()) {
            m_error = QStringLiteral("--service-record needs a value");
            break;
        }
        location = arguments->at(i + 1);
        arguments->erase(arguments->begin() + i, arguments->begin() + i + 2);
        --i;
    }
    QMutexLocker lock(&g_locationLock);
    m_outer = g_location;
    if (g_depth++ == 0) {
        g_location = location;
        g_problemSaid = false;
    } else if (!location.isEmpty()) {
        g_location = location;
    }
}

ServiceRecordOption::~ServiceRecordOption()
{
    QMutexLocker lock(&g_locationLock);
    --g_depth;
    g_location = m_outer;
}

QString serviceRecordLocation()
{
    QMutexLocker lock(&g_locationLock);
    return ServiceRecord::chooseLocation(g_location);
}

UnitRecord::UnitRecord(QTextStream &err) : m_err(err) {}

UnitRecord::~UnitRecord() = default;

RecordWatcher &UnitRecord::watcher(KiteCommsThread *worker)
{
    if (!m_watcher) {
        m_record.reset(new ServiceRecord(serviceRecordLocation()));
        m_watcher.reset(new RecordWatcher(m_record.get()));
        m_watcher->setProgram(QStringLiteral("kitectl"), QStringLiteral(KITE_VERSION));
        QObject::connect(m_watcher.get(), &RecordWatcher::problem, [this](const QString &text) {
            if (g_problemSaid.exchange(true))
                return;
            m_err << "kitectl: " << text << '\n';
            m_err.flush();
        });
    }
    m_watcher->setUnit(RecordWatcher::unitOf(worker));
    return *m_watcher;
}

void UnitRecord::identified(KiteCommsThread *worker, const UnitReading &reading)
{
    watcher(worker).identified(recordVersions(reading));
}

void UnitRecord::watchRun(UpgradeRun *run, KiteCommsThread *worker, const QString &packagePath,
                          const QString &packageVersion)
{
    RecordWatcher &w = watcher(worker);
    QFile file(packagePath);
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    w.setPackage(RecordPackage::of(packagePath, bytes, packageVersion));
    w.watchRun(run);
}

void UnitRecord::settingChanged(KiteCommsThread *worker, const QString &key, const QString &before,
                                const QString &after, bool applied, const QString &failure)
{
    watcher(worker).settingChanged(key, before, after, applied, failure);
}
