#pragma once

#include <QUrl>

// The support article the Pairing tab links to: the QSettings value
// Settings/PairingSupportUrl when it is an http or https address, else the
// address the program was built with.
QUrl pairingSupportUrl();
