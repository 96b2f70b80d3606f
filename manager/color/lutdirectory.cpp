/*
 * Finds the folder of LUT files that belongs to the program and turns those files into presets of
 * a store. defaultLutDirectory works on the path text alone and does not check that the folder
 * exists. loadLutDirectory then takes the files in name order, has loadLutFile resample them into
 * one reused buffer and hands the bytes to the store. printDefaultLuts runs both steps on a fresh
 * store, where a missing folder simply shows up as zero presets.
 */
#include "lutdirectory.h"
#include "lutpresetstore.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

#include <vector>

namespace {

QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // "/opt/app" gives "/opt" and "/opt" gives "/"; a path without a slash comes back unchanged,
    // which qtAncestor uses as its stop signal.
    return slash > 0 ? path.left(slash) : (slash == 0 ? QStringLiteral("/") : path);
}

// The nearest ancestor (or `path` itself) named "Qt", or empty.
QString qtAncestor(QString path)
{
    for (;;) {
        const QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        if (last.compare(QLatin1String("Qt"), Qt::CaseInsensitive) == 0)
            return path;
        const QString up = parentOf(path);
        if (up == path || path == QLatin1String("/"))
            return QString();
        path = up;
    }
}

QString inFolder(const QString &folder)
{
    // The root already ends in a slash, so it gives "/defaultLUTs" and not "//defaultLUTs".
    return (folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')) + QLatin1String("defaultLUTs");
}

}  // namespace

QString defaultLutDirectory(const QString &applicationDir)
{
    QString a = QDir::fromNativeSeparators(applicationDir);
    // With a trailing slash left on, parentOf would strip just the slash and return the same
    // folder. A lone "/" is kept.
    while (a.size() > 1 && a.endsWith(QLatin1Char('/')))
        a.chop(1);
    if (a.contains(QLatin1String("Norvane/KiteManager"), Qt::CaseInsensitive))
        return inFolder(parentOf(a));
    const bool bundle = a.contains(QLatin1String("Contents/MacOS"), Qt::CaseInsensitive);
    if (!bundle || a.contains(QLatin1String("zvra/QT"), Qt::CaseInsensitive)) {
        const QString qt = qtAncestor(a);
        return inFolder(qt.isEmpty() ? a : qt);
    }
    // "/Applications/X.app/Contents/MacOS" gives "/Applications/X.app/Contents/defaultLUTs".
    return inFolder(parentOf(a));
}

QString lutPresetName(const QString &path)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // "film.v2.cube" gives "film", and a name that starts with a full stop gives an empty preset
    // name.
    const int dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}

int loadLutDirectory(LutPresetStore &store, const QString &directory, const LutLog &log, QVector<LutLeftOut> *leftOut)
{
    const LutLog say = log ? log : LutLog([](const QString &line) { qDebug().noquote() << line.trimmed(); });
    const QDir dir(directory);
    say(QStringLiteral("Applying default LUT files from directory: %1\n").arg(dir.absolutePath()));
    const QStringList files = dir.entryList(QDir::Files, QDir::Name);
    std::vector<uint8_t> lut(kLutOutputCapacity);
    int added = 0;
    auto leaveOut = [&](const QString &path) {
        say(QStringLiteral("LUT directory full, leaving out %1\n").arg(path));
        if (leftOut)
            leftOut->append({path, QStringLiteral("the flash holds %1 presets").arg(kLutMaxPresets), true});
    };
    for (const QString &file : files) {
        const QString path = directory + QLatin1Char('/') + file;
        // Checked before reading, so no file is parsed without a slot for it. Presets already in
        // the store count too, and the loop goes on so that every remaining file is reported.
        if (store.presets.size() >= kLutMaxPresets) {
            leaveOut(path);
            continue;
        }
        uint8_t sourceSize = 0;
        int byteCount = 0;
        // The reader's own lines, but for the one naming the file, are its reason.
        QStringList complaint;
        const LutLog reader = [&](const QString &line) {
            say(line);
            if (!line.startsWith(QLatin1String("Loading ")))
                complaint << line.trimmed();
        };
        if (!loadLutFile(path, store.lutSize, sourceSize, byteCount, lut.data(), reader)) {
            const QString reason = complaint.isEmpty() ? QStringLiteral("not readable") : complaint.join(QStringLiteral("; "));
            say(QStringLiteral("LUT file not read, left out: %1 (%2)\n").arg(path, reason));
            if (leftOut)
                leftOut->append({path, reason, false});
            continue;
        }
        say(QStringLiteral("LUT file read correctly!\n"));
        if (!store.addPreset(path, lutPresetName(path), sourceSize, lut.data(), byteCount)) {
            leaveOut(path);
            continue;
        }
        ++added;
    }
    return added;
}

int printDefaultLuts(const QString &applicationDir)
{
    const QString folder = defaultLutDirectory(applicationDir);
    printf("defaultLUTs: %s\n", qPrintable(folder));
    LutPresetStore store;
    store.reset();
    QVector<LutLeftOut> leftOut;
    // The do-nothing logger is needed: an empty LutLog would make loadLutDirectory fall back to
    // qDebug. The reasons still arrive through leftOut.
    const int added = loadLutDirectory(store, folder, [](const QString &) {}, &leftOut);
    for (const Preset3DLUTStruct &p : store.presets)
        printf("slot %d: %s (%d from %s)\n", p.slot, qPrintable(p.name), p.sourceSize, qPrintable(p.filePath));
    for (const LutLeftOut &l : leftOut)
        fprintf(stderr, "left out %s: %s\n", qPrintable(l.path), qPrintable(l.reason));
    if (added == 0) {
        fprintf(stderr, "no readable LUT file in %s\n", qPrintable(folder));
        return 1;
    }
    return 0;
}
