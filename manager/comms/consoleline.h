// How the worker reads a diagnostic console line: the command word, then
// the other words joined into one argument text, so that spaces around the
// equals sign or after a comma do not matter.  Pure functions.
#pragma once

#include <QString>
#include <QVector>

struct ConsoleLine {
    QString command;          // the first word, in lower case
    QString arguments;        // the other words joined without separators
    bool hasEquals = false;   // the arguments hold an equals sign
    QString left;             // before the first equals sign (all of it without one)
    QString right;            // after it
};

// The line is split at every single white-space character, so a run of
// spaces leaves empty words; they join to nothing.
ConsoleLine parseConsoleLine(const QString &line);

// The decimal numbers of a comma-separated list that lie in 0..max, in
// order; an item that does not parse or lies outside is skipped.
QVector<int> consoleNumbers(const QString &list, int max);

// An assignment "N=v,v,...": the target N (0..maxTarget) and the byte
// values (each 0..255).  False without an equals sign or when N does not
// parse.
bool consoleAssignment(const ConsoleLine &line, int maxTarget, int *target, QVector<int> *values);

// A range "...=first,last": the first two numbers (0..max) after the equals
// sign.  False without them.
bool consoleRange(const ConsoleLine &line, int max, int *first, int *last);
