/*
 * Prints the pairing steps for one unit: a page is picked from the model id, its text is looked
 * up, and the steps go to `out` while notices and the refusal go to `err`, so redirected output
 * holds only the instructions.
 */
#include "pairtext.h"

#include "modelcatalogue.h"
#include "pairinginstructions.h"

#include <QTextStream>

int printPairingInstructions(int modelId, bool modelKnown, QTextStream &out, QTextStream &err)
{
    const PairingPage page = modelKnown ? pairingPageForModel(modelId) : pairingPageOnConnect(modelId);
    const PairingInstructions *text = pairingInstructions(page);
    if (!text) {
        err << "kitectl: KiteManager shows no pairing instructions for this unit\n";
        return 1;
    }
    if (!modelKnown) {
        err << "kitectl: the unit does not name its model on this link; these are the instructions KiteManager "
               "shows before a model is chosen (give it with --model)\n";
        // Flushed before anything goes to `out`, so that on a terminal the notice stands above the
        // instructions it qualifies.
        err.flush();
    }
    if (modelKnown && modelId > 0)
        out << modelDisplayName(modelId) << " (" << modelId << ")\n";
    out << "Pairing Instructions:\n";
    if (!text->note.isEmpty())
        out << text->note << '\n';
    for (int i = 0; i < text->steps.size(); ++i)
        out << (text->numbered ? QStringLiteral("%1. ").arg(i + 1) : QString()) << text->steps.at(i) << '\n';
    const PairingSupportLine foot = pairingSupportLine();
    out << foot.before << foot.link << " (" << pairingSupportUrl().toString(QUrl::FullyEncoded) << ")" << foot.after
        << '\n';
    out.flush();
    return 0;
}
