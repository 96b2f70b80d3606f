#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// What the Pairing tab shows for a unit: which page of instructions for
// which model, and the pages' texts.  The window's pages and kitectl pair
// both take them from here.

// The pages of the tab's stack, in its order.
enum class PairingPage {
    Rx = 0,             // the IR remote's "Add" hotkey
    Tx = 1,             // from the receiver's menu joystick
    UseRx = 2,
    NextGen = 3,        // the transmitter's reset button
    Old2KRx = 4,
    AwaitingInfo = 5,   // status lines only
    PleaseConnect = 6,
    NoPairing = 7,
};
constexpr int kPairingPageCount = 8;

// The page on a connection, before the unit's identity is read.
PairingPage pairingPageOnConnect(int modelId);
// The page once the model is known (read, or chosen for a first-generation unit).
PairingPage pairingPageForModel(int modelId);

struct PairingInstructions {
    QString note;       // shown in orange above the steps; empty for none
    QStringList steps;  // numbered; one paragraph when `numbered` is false
    bool numbered = true;
};
// A page's instructions; null for the pages of status lines only.
const PairingInstructions *pairingInstructions(PairingPage page);

// The line at the foot of every instruction page: the words of the link to
// the support article between the text before and after them.
struct PairingSupportLine {
    QString before, link, after;
};
PairingSupportLine pairingSupportLine();

// The support article: the QSettings value Settings/PairingSupportUrl when
// it is an http or https address, else the address the program was built
// with.
QUrl pairingSupportUrl();
