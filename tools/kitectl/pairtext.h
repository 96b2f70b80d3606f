// kitectl pair: the Pairing tab's instructions for a unit, as text.
#pragma once

class QTextStream;

// Prints the page KiteManager shows for the model: once the model is known
// (`modelKnown`), else the page of a fresh connection.  Returns 0, or 1 when
// the model has no instructions.
int printPairingInstructions(int modelId, bool modelKnown, QTextStream &out, QTextStream &err);
