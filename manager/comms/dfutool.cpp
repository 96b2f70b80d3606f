// Controller flash through the external dfu-programmer, started three
// times (erase, flash, start).  Arguments go as a list, never through a
// shell.
#include "dfutool.h"

#include "kite_clock.h"
#include "logsink.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace {

#ifdef Q_OS_WIN
const char DfuToolName[] = "dfu-programmer.exe";
#else
const char DfuToolName[] = "dfu-programmer";
#endif

const char DfuTarget[] = "atxmega128a4u";

// Exit code of one run; a run that could not start, crashed or did not end
// in time counts as failed rather than as exit code 0.
int runTool(QProcess &process, const QString &tool, const QStringList &arguments)
{
    process.start(tool, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(30000))
        return -1;
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(30000);
    const QByteArray output = process.readAll();
    if (!output.isEmpty())
        qDebug().noquote() << "dfu-programmer:" << QString::fromLocal8Bit(output).trimmed();
    if (!finished) {
        process.kill();
        process.waitForFinished(1000);
        return -1;
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

}  // namespace

QString DfuTool::utilsDir() const
{
    if (!m_utilsDir.isEmpty())
        return m_utilsDir;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/utils");
}

int DfuTool::flashControllerWithDfuTool(const QString &imagePath)
{
    const QString dir = utilsDir();
    const QString tool = QDir::toNativeSeparators(QDir(dir).absoluteFilePath(QLatin1String(DfuToolName)));
    qDebug().noquote() << "utils path=" + dir;
    qDebug().noquote() << "dfu-programmer absolute file location=" + tool;

    if (!QFileInfo(tool).isFile()) {
        m_log.log(QStringLiteral("dfup_dir does not exist\ndfup_abs_filename="));
        m_log.log(tool);
        m_log.log(QStringLiteral("\n"));
        return 1;
    }

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QString target = QLatin1String(DfuTarget);

    m_log.log(QStringLiteral("Erasing Controller\n"));
    if (runTool(process, tool, {target, QStringLiteral("erase")}) != 0)
        return 1;

    m_log.log(QStringLiteral("Flashing Controller\n"));
    if (runTool(process, tool, {target, QStringLiteral("flash"), QStringLiteral("--suppress-bootloader-mem"), imagePath})
        != 0) {
        qDebug() << "Upgrade Failed!";
        return 1;
    }

    kite_clock_sleep_ms(1000);

    m_log.log(QStringLiteral("Starting Controller\n"));
    runTool(process, tool, {target, QStringLiteral("start")});
    return 0;
}
