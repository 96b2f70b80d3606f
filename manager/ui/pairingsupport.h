#pragma once

#include "pairinginstructions.h"

class QWidget;

// Writes the instructions into the Pairing tab's pages and puts the support
// article's address (pairingSupportUrl) into the link at each page's foot.
void linkPairingSupport(QWidget *pages);
