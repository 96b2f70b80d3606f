#pragma once

#include <QUrl>

class QWidget;

// The support article the Pairing tab links to: the QSettings value
// Settings/PairingSupportUrl when it is an http or https address, else the
// address the program was built with.
QUrl pairingSupportUrl();
// Puts that address into every link of the instruction pages that holds
// the placeholder "#pairing-support".
void linkPairingSupport(QWidget *pages);
