#include "supportbundle.h"

#include "kitectl.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QSaveFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>

#include <zlib.h>

namespace {

void put16(QByteArray &b, quint16 v)
{
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
}

void put32(QByteArray &b, quint32 v)
{
    put16(b, quint16(v & 0xFFFF));
    put16(b, quint16(v >> 16));
}

const char Readme[] =
    "What this archive holds (made by kitectl report for the support desk):\n"
    "\n"
    "  info.txt              what kitectl info printed of the connected unit:\n"
    "                        model, serial number, firmware versions, side, region\n"
    "  session.log           the status log lines of that identification\n"
    "  identification.jsonl  every USB exchange of it, as JSON Lines (the format is\n"
    "                        described in docs/recordings.md of the program's sources;\n"
    "                        tools/kite-run --replay plays it back)\n"
    "  version.txt           the program's version and the platform it ran on\n"
    "\n"
    "The unit's serial number is in info.txt and in the unit's answers in the\n"
    "recording. Nothing else about the computer or its user is included: no host\n"
    "or user name, no file paths, no other files.\n";

}  // namespace

QByteArray zipArchive(const QList<QPair<QString, QByteArray>> &entries)
{
    // DOS time of 1980-01-01 00:00: the archive carries no local time.
    const quint16 dosTime = 0, dosDate = (0 << 9) | (1 << 5) | 1;
    QByteArray body, directory;
    for (const auto &entry : entries) {
        const QByteArray name = entry.first.toUtf8();
        const QByteArray &data = entry.second;
        const quint32 crc = quint32(crc32(0L, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
        const quint32 offset = quint32(body.size());
        QByteArray header;
        put32(header, 0x04034b50);
        put16(header, 20);       // version needed
        put16(header, 0x0800);   // names in UTF-8
        put16(header, 0);        // stored
        put16(header, dosTime);
        put16(header, dosDate);
        put32(header, crc);
        put32(header, quint32(data.size()));
        put32(header, quint32(data.size()));
        put16(header, quint16(name.size()));
        put16(header, 0);
        body += header + name + data;

        put32(directory, 0x02014b50);
        put16(directory, 20);    // made by
        put16(directory, 20);
        put16(directory, 0x0800);
        put16(directory, 0);
        put16(directory, dosTime);
        put16(directory, dosDate);
        put32(directory, crc);
        put32(directory, quint32(data.size()));
        put32(directory, quint32(data.size()));
        put16(directory, quint16(name.size()));
        put16(directory, 0);     // extra
        put16(directory, 0);     // comment
        put16(directory, 0);     // disk
        put16(directory, 0);     // internal attributes
        put32(directory, 0100644u << 16);  // external: a regular file, rw-r--r--
        put32(directory, offset);
        directory += name;
    }
    QByteArray end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, quint16(entries.size()));
    put16(end, quint16(entries.size()));
    put32(end, quint32(directory.size()));
    put32(end, quint32(body.size()));
    put16(end, 0);
    return body + directory + end;
}

int kitectlReport(const QString &output, const QStringList &deviceArgs, QTextStream &out, QTextStream &err,
                  const KitectlOptions &options)
{
    const QFileInfo target(output);
    if (target.exists() && !target.isFile()) {
        err << "kitectl: " << output << " is not a regular file\n";
        return 2;
    }
    QTemporaryDir work;
    if (!work.isValid()) {
        err << "kitectl: no temporary folder for the report\n";
        return 1;
    }
    const QString recording = work.filePath(QStringLiteral("identification.jsonl"));
    QString infoText, errorText;
    int rc;
    {
        QTextStream infoOut(&infoText), infoErr(&errorText);
        rc = kitectlMain(QStringList{QStringLiteral("info"), QStringLiteral("-v"), QStringLiteral("--record"), recording}
                             + deviceArgs,
                         infoOut, infoErr, options);
    }
    if (rc == 2) {
        err << errorText;
        return 2;
    }
    QString info, log;
    for (const QString &line : infoText.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("log: ")))
            log += line.mid(5) + QLatin1Char('\n');
        else if (line.startsWith(QLatin1String("debug: ")))
            log += line + QLatin1Char('\n');
        else
            info += line + QLatin1Char('\n');
    }
    // What went wrong belongs with the information; the wait's notice, told
    // only once the wait is over, belongs nowhere.
    QString problems;
    for (const QString &line : errorText.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line != QLatin1String("waiting for the device..."))
            problems += line + QLatin1Char('\n');
    }
    info += problems;
    if (log.isEmpty())
        log = QStringLiteral("(no status log lines during the identification)\n");

    QFile recorded(recording);
    const QByteArray traffic = recorded.open(QIODevice::ReadOnly) ? recorded.readAll() : QByteArray();
    const QString version = QStringLiteral("program: kitectl %1\nQt: %2\nplatform: %3 (%4 %5, %6)\nmade: %7\n")
                                .arg(QCoreApplication::applicationVersion(), QString::fromLatin1(qVersion()),
                                     QSysInfo::prettyProductName(), QSysInfo::kernelType(), QSysInfo::kernelVersion(),
                                     QSysInfo::currentCpuArchitecture(),
                                     QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    const QByteArray archive = zipArchive({{QStringLiteral("README.txt"), QByteArray(Readme)},
                                           {QStringLiteral("info.txt"), info.toUtf8()},
                                           {QStringLiteral("session.log"), log.toUtf8()},
                                           {QStringLiteral("identification.jsonl"), traffic},
                                           {QStringLiteral("version.txt"), version.toUtf8()}});
    QSaveFile file(output);
    if (!file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size() || !file.commit()) {
        err << "kitectl: cannot write " << output << '\n';
        return 1;
    }
    out << "report written to " << output << (rc == 0 ? "\n" : " (the unit could not be identified)\n");
    if (rc != 0)
        err << problems;
    return rc == 0 ? 0 : 1;
}
