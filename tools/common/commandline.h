// Command-line arguments, and so file names, as the bytes the user gave.
//
// Qt decodes arguments and file names with the locale's codec and encodes
// them back with it when it opens a file.  Its UTF-8 codec turns bytes that
// are not UTF-8 into U+FFFD, so a file whose name is not UTF-8 could not be
// named at all.  Under a UTF-8 locale the programs use a UTF-8 codec that
// keeps each such byte instead, as the lone surrogate U+DC80..U+DCFF, and
// writes it back as that byte: every file name the system can hold comes
// through, and valid UTF-8 reads as before.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The arguments of the running QCoreApplication, the program name first,
// after making the locale's codec keep what is not UTF-8 (done once; it
// then holds for every file name and message of the process).
QStringList commandLineArguments();
// The same from main's own argc and argv, also before the application
// object exists.
QStringList commandLineArguments(int argc, char **argv);

// The conversions of that codec (for tests and for text read elsewhere).
QString bytesToText(const QByteArray &bytes);
QByteArray textToBytes(const QString &text);
