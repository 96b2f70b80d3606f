// The record's rows as kitectl history prints them and the window exports
// them: JSON objects and RFC 4180 CSV.
#include "servicerecord.h"

#include "modelcatalogue.h"

#include <QJsonDocument>

// Serial 0 stands for a row without a known unit and gives an empty text. The revision is narrowed
// to 8 bits for serialText().
QString recordSerialText(const RecordEntry &entry)
{
    return entry.serial == 0 ? QString() : serialText(entry.serial, uint8_t(entry.revision));
}

namespace {

// Lets JSON readers tell a value that is absent from one that is an actual text.
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// Ids of 0 and below mean no model and give an empty text, which becomes null in JSON and an empty
// field in CSV.
QString modelName(int modelId)
{
    return modelId > 0 ? modelDisplayName(modelId) : QString();
}

QString compact(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Every field is quoted, so commas and line breaks inside it need no special case; only inner
// quotes are doubled: 7" LCD becomes "7"" LCD".
QByteArray csvField(const QString &text)
{
    QByteArray field = text.toUtf8();
    field.replace('"', "\"\"");
    return '"' + field + '"';
}

}  // namespace

// Each row gets the same keys. Unit fields and the package are null when unknown, while program,
// host, result and failure stay plain texts, even when empty.
QJsonObject recordJson(const RecordEntry &e)
{
    QJsonObject o;
    o.insert(QStringLiteral("time"), recordTimeText(e.time));
    o.insert(QStringLiteral("serial"), textOrNull(recordSerialText(e)));
    o.insert(QStringLiteral("revision"), e.revision > 0 ? QJsonValue(e.revision) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("model"), e.modelId > 0 ? QJsonValue(e.modelId) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("modelName"), textOrNull(modelName(e.modelId)));
    o.insert(QStringLiteral("port"), textOrNull(e.port));
    o.insert(QStringLiteral("program"), e.program);
    o.insert(QStringLiteral("programVersion"), e.programVersion);
    o.insert(QStringLiteral("host"), e.host);
    o.insert(QStringLiteral("event"), recordEventName(e.event));
    // One known package field is enough for an object; the others are then empty texts in it.
    if (e.packageFile.isEmpty() && e.packageVersion.isEmpty() && e.packageSha256.isEmpty()) {
        o.insert(QStringLiteral("package"), QJsonValue(QJsonValue::Null));
    } else {
        QJsonObject package;
        package.insert(QStringLiteral("file"), e.packageFile);
        package.insert(QStringLiteral("version"), e.packageVersion);
        package.insert(QStringLiteral("sha256"), e.packageSha256);
        o.insert(QStringLiteral("package"), package);
    }
    o.insert(QStringLiteral("before"), e.before);
    o.insert(QStringLiteral("after"), e.after);
    o.insert(QStringLiteral("result"), e.result);
    o.insert(QStringLiteral("failure"), e.failure);
    return o;
}

// The order must match the fields recordCsv() puts in a row, since nothing but position ties the
// 16 names to the values.
QStringList recordCsvHeader()
{
    return {QStringLiteral("time"),          QStringLiteral("serial"),         QStringLiteral("model"),
            QStringLiteral("modelName"),     QStringLiteral("port"),           QStringLiteral("program"),
            QStringLiteral("programVersion"), QStringLiteral("host"),          QStringLiteral("event"),
            QStringLiteral("package"),       QStringLiteral("packageVersion"), QStringLiteral("packageSha256"),
            QStringLiteral("before"),        QStringLiteral("after"),          QStringLiteral("result"),
            QStringLiteral("failure")};
}

// The header is written even without entries. Before and after each go in as compact JSON in one
// field, so an empty object shows as {}.
QByteArray recordCsv(const QList<RecordEntry> &entries)
{
    QByteArray csv;
    auto row = [&csv](const QStringList &fields) {
        for (int i = 0; i < fields.size(); ++i) {
            if (i)
                csv += ',';
            csv += csvField(fields.at(i));
        }
        csv += "\r\n";
    };
    row(recordCsvHeader());
    for (const RecordEntry &e : entries)
        row({recordTimeText(e.time), recordSerialText(e), e.modelId > 0 ? QString::number(e.modelId) : QString(),
             modelName(e.modelId), e.port, e.program, e.programVersion, e.host, recordEventName(e.event),
             e.packageFile, e.packageVersion, e.packageSha256, compact(e.before), compact(e.after), e.result,
             e.failure});
    return csv;
}
