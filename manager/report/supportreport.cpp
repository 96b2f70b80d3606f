/*
 * Builds the support archive in memory and puts it on disk in one piece. Texts from supportReadme
 * and supportVersionText can become entries of the list given to writeSupportArchive, which has
 * zipArchive turn that list into bytes before it opens the target. The functions share no state.
 * zipArchive writes whatever names it is given, so the names listed in the README text must match
 * those the caller uses.
 */
#include "supportreport.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <QSysInfo>

#include <zlib.h>

namespace {

void put16(QByteArray &b, quint16 v)
{
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
}

// Low half first, as zip fields are little-endian on every host: 0x04034b50 comes out as 50 4B 03
// 04.
void put32(QByteArray &b, quint32 v)
{
    put16(b, quint16(v & 0xFFFF));
    put16(b, quint16(v >> 16));
}

// One entry of README's list: the name in a column, the text beside it.
QString listed(const QString &name, const QString &text)
{
    // 24 is the two leading spaces plus the 22-wide name column, so continuation lines align with
    // the first; change them together. A longer name is not cut.
    const QString indent(24, QLatin1Char(' '));
    QString out = QStringLiteral("  ") + name.leftJustified(22, QLatin1Char(' '));
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i)
        out += (i ? indent : QString()) + lines.at(i) + QLatin1Char('\n');
    return out;
}

}  // namespace

QByteArray zipArchive(const QList<ReportEntry> &entries)
{
    // DOS time of 1980-01-01 00:00: the archive carries no local time.
    const quint16 dosTime = 0, dosDate = (0 << 9) | (1 << 5) | 1;
    QByteArray body, directory;
    for (const auto &entry : entries) {
        const QByteArray name = entry.first.toUtf8();
        const QByteArray &data = entry.second;
        const quint32 crc = quint32(crc32(0L, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
        // Taken before this entry is appended, so it points at the entry's own header. If the
        // first entry has an 8-byte name and 100 bytes of data, the body grows by 30 + 8 + 100 and
        // the second offset is 138.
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

        // The directory repeats the CRC, sizes and name of the local header, and the two must
        // agree.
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
    // The directory follows the body directly, so the body's size is the directory's offset.
    put32(end, quint32(body.size()));
    put16(end, 0);
    return body + directory + end;
}

QByteArray supportReadme(const ReportReadme &readme)
{
    QString text = QStringLiteral("What this archive holds (made by %1 for the support desk):\n\n").arg(readme.maker);
    text += listed(QStringLiteral("info.txt"), readme.info);
    text += listed(QStringLiteral("session.log"), readme.sessionLog);
    if (readme.recordingMissing.isEmpty())
        text += listed(QStringLiteral("identification.jsonl"),
                       QStringLiteral("every USB exchange of it, as JSON Lines (the format is\n"
                                      "described in docs/recordings.md of the program's sources;\n"
                                      "tools/kite-run --replay plays it back)"));
    text += listed(QStringLiteral("version.txt"), QStringLiteral("the program's version and the platform it ran on"));
    if (!readme.recordingMissing.isEmpty())
        text += QLatin1Char('\n') + readme.recordingMissing + QLatin1Char('\n');
    // Must follow the same condition as the list above, or the text would point to a recording
    // that is not there.
    text += readme.recordingMissing.isEmpty()
                ? QStringLiteral("\nThe unit's serial number is in info.txt and in the unit's answers in the\n"
                                 "recording. Nothing else about the computer or its user is included: no host\n"
                                 "or user name, no file paths, no other files.\n")
                : QStringLiteral("\nThe unit's serial number is in info.txt. Nothing else about the computer or\n"
                                 "its user is included: no host or user name, no file paths, no other files.\n");
    return text.toUtf8();
}

QByteArray supportVersionText(const QString &program, const QString &version)
{
    // One arg() call fills all eight places in a single pass, so a percent sign in a value is not
    // taken for a placeholder.
    return QStringLiteral("program: %1 %2\nQt: %3\nplatform: %4 (%5 %6, %7)\nmade: %8\n")
        .arg(program, version, QString::fromLatin1(qVersion()), QSysInfo::prettyProductName(), QSysInfo::kernelType(),
             QSysInfo::kernelVersion(), QSysInfo::currentCpuArchitecture(),
             QDateTime::currentDateTimeUtc().toString(Qt::ISODate))
        .toUtf8();
}

bool writeSupportArchive(const QString &path, const QList<ReportEntry> &entries, QString *error)
{
    const QFileInfo target(path);
    // A path that does not exist yet passes; a folder or a device node is refused before anything
    // is built.
    if (target.exists() && !target.isFile()) {
        *error = QStringLiteral("%1 is not a regular file").arg(path);
        return false;
    }
    const QByteArray archive = zipArchive(entries);
    QSaveFile file(path);
    // Stops at the first failure: commit() is reached only after a full write, and without it
    // QSaveFile drops its temporary file and leaves an existing target as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}
