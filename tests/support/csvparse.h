// The service record's CSV read back as a spreadsheet reads RFC 4180:
// quoted fields may hold commas, doubled quotes and line ends; records end
// in CRLF.  The record quotes every field, so an unquoted one is a fault.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

inline QList<QStringList> parseCsv(const QByteArray &bytes, bool *ok)
{
    const QString text = QString::fromUtf8(bytes);
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false, wasQuoted = false;
    *ok = true;
    const auto endField = [&] {
        if (!wasQuoted)
            *ok = false;
        record << field;
        field.clear();
        wasQuoted = false;
    };
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text.at(i + 1) == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            if (!field.isEmpty() || wasQuoted)
                *ok = false;
            quoted = wasQuoted = true;
        } else if (c == ',') {
            endField();
        } else if (c == '\r' && i + 1 < text.size() && text.at(i + 1) == '\n') {
            endField();
            records << record;
            record.clear();
            ++i;
        } else {
            field += c;
        }
    }
    if (quoted || !field.isEmpty() || !record.isEmpty())
        *ok = false;  // no CRLF after the last record
    return records;
}
