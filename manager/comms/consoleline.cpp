/*
 * Splits a line into its parts first, then reads numbers out of those parts on request.
 * Assignments and ranges both go through the same list reader, which drops bad items instead of
 * failing. Callers therefore have to check how many values came back.
 */
#include "consoleline.h"

#include <QStringList>

// "storage 5 = 1, 2" gives command "storage", left "5" and right "1,2". Only white space ends the
// command word, so "storage=5" is a command as a whole, and a leading blank leaves the command
// empty.
ConsoleLine parseConsoleLine(const QString &line)
{
    ConsoleLine parsed;
    int i = 0;
    while (i < line.size() && !line.at(i).isSpace())
        ++i;
    parsed.command = line.left(i).toLower();
    for (; i < line.size(); ++i)
        if (!line.at(i).isSpace())
            parsed.arguments += line.at(i);
    const int equals = parsed.arguments.indexOf(QLatin1Char('='));
    parsed.hasEquals = equals >= 0;
    parsed.left = parsed.hasEquals ? parsed.arguments.left(equals) : parsed.arguments;
    if (parsed.hasEquals)
        parsed.right = parsed.arguments.mid(equals + 1);
    return parsed;
}

namespace {

bool decimal(const QString &text, int max, int *value)
{
    bool ok = false;
    const int number = text.toInt(&ok, 10);
    if (!ok || number < 0 || number > max)
        return false;
    *value = number;
    return true;
}

}  // namespace

QVector<int> consoleNumbers(const QString &list, int max)
{
    QVector<int> numbers;
    for (const QString &item : list.split(QLatin1Char(','))) {
        int value = 0;
        if (decimal(item, max, &value))
            numbers.append(value);
    }
    return numbers;
}

// "5=" succeeds with target 5 and no values; whether an empty list is acceptable is up to the
// caller.
bool consoleAssignment(const ConsoleLine &line, int maxTarget, int *target, QVector<int> *values)
{
    if (!line.hasEquals || !decimal(line.left, maxTarget, target))
        return false;
    *values = consoleNumbers(line.right, 255);
    return true;
}

// The order of the two numbers is not checked, so first may exceed last.
bool consoleRange(const ConsoleLine &line, int max, int *first, int *last)
{
    if (!line.hasEquals)
        return false;
    const QVector<int> numbers = consoleNumbers(line.right, max);
    if (numbers.size() < 2)
        return false;
    *first = numbers.at(0);
    *last = numbers.at(1);
    return true;
}
