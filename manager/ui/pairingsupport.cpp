/*
 * Fills the labels of the pairing pages with HTML built from the instruction texts.
 * linkPairingSupport() composes the foot line once, then walks the Pages table, which ties each
 * page to the object names of its labels. A label that is not found below `pages` is skipped
 * silently, so renaming one in the form means changing the table too.
 */
#include "pairingsupport.h"

#include <QLabel>
#include <QWidget>

namespace {

// The labels of each instruction page: its note, its steps, its foot line.
struct PageLabels {
    // A null note means the page has no such label; setText() then does nothing.
    PairingPage page;
    const char *note, *steps, *support;
};

const PageLabels Pages[] = {
    {PairingPage::Rx, "pairingWarningLabel", "rxPairingInstructionsLabel", "pairingStackPageRxSupportLabel"},
    {PairingPage::Tx, "pairingWarningLabel_2", "rxPairingInstructionsLabel_4", "pairingStackedPageTxSupportLabel"},
    {PairingPage::UseRx, nullptr, "rxPairingInstructionsLabel_5", "pairingStackedPageUseRxSupportLabel"},
    {PairingPage::NextGen, "pairingWarningLabel_3", "rxPairingInstructionsLabel_2",
     "pairingStackedPageNextGenSupportLabel"},
    {PairingPage::Old2KRx, nullptr, "rxPairingInstructionsLabel_3", "pairingStackedPageOld2KRxSupportLabel"},
};

QString html(const QString &body)
{
    return QStringLiteral("<html><head/><body>") + body + QStringLiteral("</body></html>");
}

void setText(QWidget *pages, const char *name, const QString &text)
{
    if (QLabel *label = name ? pages->findChild<QLabel *>(QLatin1String(name)) : nullptr)
        label->setText(text);
}

}  // namespace

void linkPairingSupport(QWidget *pages)
{
    const PairingSupportLine foot = pairingSupportLine();
    const QString address = pairingSupportUrl().toString(QUrl::FullyEncoded).toHtmlEscaped();
    // One arg() call with all four values fills the markers in a single pass. With chained calls,
    // a "%20" in the encoded address could be taken for a marker.
    const QString support = html(QStringLiteral("<p align=\"center\">%1<a href=\"%2\">%3</a>%4</p>")
                                     .arg(foot.before.toHtmlEscaped(), address, foot.link.toHtmlEscaped(),
                                          foot.after.toHtmlEscaped()));
    for (const PageLabels &labels : Pages) {
        const PairingInstructions *text = pairingInstructions(labels.page);
        setText(pages, labels.note,
                html(QStringLiteral("<p><span style=\"color:#e07000;\">%1</span></p>").arg(text->note.toHtmlEscaped())));
        QString steps;
        // Numbered steps become items of an ordered list, the others separate paragraphs.
        for (const QString &step : text->steps)
            steps += (text->numbered ? QStringLiteral("<li>%1</li>") : QStringLiteral("<p>%1</p>")).arg(step.toHtmlEscaped());
        setText(pages, labels.steps, html(text->numbered ? QStringLiteral("<ol>%1</ol>").arg(steps) : steps));
        setText(pages, labels.support, support);
        if (QLabel *label = pages->findChild<QLabel *>(QLatin1String(labels.support))) {
            // Without this a click would only emit linkActivated() instead of opening the address.
            label->setOpenExternalLinks(true);
            label->setTextInteractionFlags(Qt::TextBrowserInteraction);
        }
    }
}
