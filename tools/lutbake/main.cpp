// kite-lutbake: bakes the program's default LUT set with OpenColorIO and
// draws the picture of it for the documentation.
#include "defaultluts.h"
#include "lutpicture.h"
#include "outputfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>

#include <cstdio>
#include <memory>

namespace {

const char kUsage[] =
    "Usage: kite-lutbake bake DIR [--size N]\n"
    "       kite-lutbake picture DIR OUT.png\n"
    "\n"
    "bake     writes the default LUT set (.cube, N points a side, default 33) into DIR\n"
    "picture  draws every LUT of DIR applied to the test image encoded in its camera's log\n";

// Returns 1 so that callers can report and leave in one statement; 2 is kept for wrong usage.
int fail(const QString &message)
{
    fprintf(stderr, "kite-lutbake: %s\n", qPrintable(message));
    return 1;
}

int bake(const QString &dir, int n)
{
    if (!QDir().mkpath(dir))
        return fail(QStringLiteral("cannot make %1").arg(dir));
    // All files are staged first, so that a failure leaves the old set whole.
    OutputFiles out;
    QString error;
    for (const defaultluts::LutRecipe &r : defaultluts::recipes()) {
        const QByteArray text = defaultluts::bakeCube(r, n);
        // Empty text is how bakeCube() reports a value that is not finite. Leaving here skips
        // commit() for the files staged so far.
        if (text.isEmpty())
            return fail(QStringLiteral("%1: the chain gives a value that is not a number").arg(r.file));
        if (!out.stage(dir + QLatin1Char('/') + QLatin1String(r.file), text, &error))
            return fail(error);
    }
    return out.commit(&error) ? 0 : fail(error);
}

} // namespace

int main(int argc, char **argv)
{
    // The arguments are gathered before any application object exists, because the command decides
    // which kind is made.
    const QStringList args = [&] {
        QStringList a;
        for (int i = 1; i < argc; ++i)
            a << QString::fromLocal8Bit(argv[i]);
        return a;
    }();
    if (args.size() >= 2 && args[0] == QLatin1String("bake")) {
        // Baking draws no text, so the core application is enough.
        QCoreApplication app(argc, argv);
        int n = defaultluts::kGridSize;
        if (args.size() == 4 && args[2] == QLatin1String("--size")) {
            bool ok = false;
            n = args[3].toInt(&ok);
            // Fewer than 2 points leave no cell, and bakeCube() divides by n - 1. At 129 a file
            // has 2146689 points, about 58 MB of text.
            if (!ok || n < 2 || n > 129)
                return fail(QStringLiteral("--size takes 2 to 129"));
        } else if (args.size() != 2) {
            fputs(kUsage, stderr);
            return 2;
        }
        return bake(args[1], n);
    }
    if (args.size() == 3 && args[0] == QLatin1String("picture")) {
        // Text is drawn with the window system's fonts; no display is needed.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // Qt picks its platform plugin while this object is constructed, so the variable must be
        // set before it. A value the user has set is kept.
        QGuiApplication app(argc, argv);
        QString error;
        const QByteArray png = drawLutPicture(args[1], &error);
        if (png.isEmpty())
            return fail(error);
        return writeOutputFile(args[2], png, {}, &error) ? 0 : fail(error);
    }
    fputs(kUsage, stderr);
    return 2;
}
