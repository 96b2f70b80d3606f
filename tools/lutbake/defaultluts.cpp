/*
 * Turns each recipe into a chain of OpenColorIO built-in transforms and samples that chain into
 * .cube text. bakeCube() gets a callable from chain(), runs it at each grid point and writes the
 * clamped result. encoding() runs the camera half backwards, which gives a linear picture the code
 * values that a baked LUT expects. LutGrid::apply() uses no OpenColorIO: it interpolates a grid
 * that its caller has filled. The recipe table and the raw config are built on first use and kept
 * for later calls.
 */
#include "defaultluts.h"

#include <OpenColorIO/OpenColorIO.h>

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace OCIO = OCIO_NAMESPACE;

namespace defaultluts {

// The first style ends in the CIE XYZ D65 that the second starts from, so they work only as a pair
// and in this order.
const char *const kAcesOutput = "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0";
const char *const kDisplay = "DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.709";

// The table is built on the first call and the reference stays valid until the program ends.
// "10_Venice_SG3Cin" already fills all 16 bytes of a preset name.
const QVector<LutRecipe> &recipes()
{
    // Preset names are the file names up to the first full stop, at most
    // 16 bytes on the device; the numbers keep the identity first.
    static const QVector<LutRecipe> set = {
        {"00_Rec709.cube", "Rec.709 identity", nullptr, false},
        {"01_ARRI_LogC3.cube", "ARRI LogC3 EI800 AWG to Rec.709", "ARRI_ALEXA-LOGC-EI800-AWG_to_ACES2065-1", false},
        {"02_Canon_CLog2.cube", "Canon Log 2 Cinema Gamut to Rec.709", "CANON_CLOG2-CGAMUT_to_ACES2065-1", true},
        {"03_Canon_CLog3.cube", "Canon Log 3 Cinema Gamut to Rec.709", "CANON_CLOG3-CGAMUT_to_ACES2065-1", true},
        {"04_Pana_VLog.cube", "Panasonic V-Log V-Gamut to Rec.709", "PANASONIC_VLOG-VGAMUT_to_ACES2065-1", false},
        {"05_RED_Log3G10.cube", "RED Log3G10 REDWideGamutRGB to Rec.709", "RED_LOG3G10-RWG_to_ACES2065-1", false},
        {"06_RED_LogFilm.cube", "RED REDLogFilm REDWideGamutRGB to Rec.709", "RED_REDLOGFILM-RWG_to_ACES2065-1", false},
        {"07_Sony_SGamut3.cube", "Sony S-Log3 S-Gamut3 to Rec.709", "SONY_SLOG3-SGAMUT3_to_ACES2065-1", false},
        {"08_Sony_SG3Cine.cube", "Sony S-Log3 S-Gamut3.Cine to Rec.709", "SONY_SLOG3-SGAMUT3.CINE_to_ACES2065-1", false},
        {"09_Venice_SG3.cube", "Sony Venice S-Log3 S-Gamut3 to Rec.709", "SONY_SLOG3-SGAMUT3-VENICE_to_ACES2065-1",
         false},
        {"10_Venice_SG3Cin.cube", "Sony Venice S-Log3 S-Gamut3.Cine to Rec.709",
         "SONY_SLOG3-SGAMUT3.CINE-VENICE_to_ACES2065-1", false},
    };
    return set;
}

namespace {

OCIO::BuiltinTransformRcPtr builtin(const char *style, bool inverse = false)
{
    OCIO::BuiltinTransformRcPtr t = OCIO::BuiltinTransform::Create();
    t->setStyle(style);
    if (inverse)
        t->setDirection(OCIO::TRANSFORM_DIR_INVERSE);
    return t;
}

// 10-bit code value / 1023 to the video level: (code - 64) / 876.
OCIO::MatrixTransformRcPtr videoLevel(bool inverse)
{
    // Code 64 gives 64/876 - 64/876 = 0 and code 940 gives 876/876 = 1. Codes outside that range
    // are kept: code 0 becomes about -0.073 and code 1023 about 1.095.
    const double scale = 1023.0 / 876.0, offset = -64.0 / 876.0;
    const double m[16] = {scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, 1};
    const double o[4] = {offset, offset, offset, 0};
    OCIO::MatrixTransformRcPtr t = OCIO::MatrixTransform::Create();
    t->setMatrix(m);
    t->setOffset(o);
    // The same numbers serve both ways; OpenColorIO inverts the matrix and offset, which gives (v
    // * 876 + 64) / 1023.
    if (inverse)
        t->setDirection(OCIO::TRANSFORM_DIR_INVERSE);
    return t;
}

RgbTransform run(const OCIO::ConstTransformRcPtr &transform)
{
    // A raw config carries no colour spaces of its own: every step is a
    // built-in transform, so the chain is the same on every machine.
    static const OCIO::ConstConfigRcPtr config = OCIO::Config::CreateRaw();
    // The lossless level leaves out optimizations that would trade accuracy for speed. The
    // processor is built once here and then used for each triple.
    OCIO::ConstCPUProcessorRcPtr cpu =
        config->getProcessor(transform)->getOptimizedCPUProcessor(OCIO::OPTIMIZATION_LOSSLESS);
    // The lambda holds its own reference to the processor, which keeps it alive as long as the
    // callable or a copy of it.
    return [cpu](Rgb &rgb) { cpu->applyRGB(rgb.data()); };
}

void appendOutput(const OCIO::GroupTransformRcPtr &group)
{
    group->appendTransform(builtin(kAcesOutput));
    group->appendTransform(builtin(kDisplay));
}

} // namespace

RgbTransform chain(const LutRecipe &recipe)
{
    // The identity gets an empty callable, not a null one, so callers can call the result without
    // a test.
    if (!recipe.camera)
        return [](Rgb &) {};
    OCIO::GroupTransformRcPtr group = OCIO::GroupTransform::Create();
    // The level step must come before the camera's curve, which for these recipes is defined on
    // the video level.
    if (recipe.videoLevel)
        group->appendTransform(videoLevel(false));
    group->appendTransform(builtin(recipe.camera));
    appendOutput(group);
    return run(group);
}

RgbTransform encoding(const LutRecipe &recipe)
{
    // With no camera half to invert, the signal that suits the identity is the finished display
    // code.
    if (!recipe.camera)
        return acesToDisplay();
    OCIO::GroupTransformRcPtr group = OCIO::GroupTransform::Create();
    // Undoing chain()'s input half takes the steps in reverse order: first the camera's curve and
    // gamut, then the video level.
    group->appendTransform(builtin(recipe.camera, true));
    if (recipe.videoLevel)
        group->appendTransform(videoLevel(true));
    return run(group);
}

RgbTransform acesToDisplay()
{
    OCIO::GroupTransformRcPtr group = OCIO::GroupTransform::Create();
    appendOutput(group);
    return run(group);
}

RgbTransform acesCgToAces()
{
    return run(builtin("ACEScg_to_ACES2065-1"));
}

QStringList chainSteps(const LutRecipe &recipe)
{
    if (!recipe.camera)
        return {QStringLiteral("identity (Rec.709 in, Rec.709 out)")};
    QStringList steps;
    if (recipe.videoLevel)
        steps << QStringLiteral("code value to video level: (v * 1023 - 64) / 876");
    // This list is written by hand beside chain() and must change with it. The clamp is
    // bakeCube()'s step; chain() itself does not clamp.
    steps << QString::fromLatin1(recipe.camera) << QString::fromLatin1(kAcesOutput) << QString::fromLatin1(kDisplay)
          << QStringLiteral("clamp to [0, 1]");
    return steps;
}

Rgb LutGrid::apply(const Rgb &in) const
{
    int i0[3];
    float f[3];
    for (int c = 0; c < 3; ++c) {
        const float p = std::clamp(in[c], 0.0f, 1.0f) * float(n - 1);
        // Input 1 on 17 points gives p = 16; the cell is held to 15 and the fraction becomes 1, so
        // the corner one step further is still in the grid. This needs n of at least 2.
        i0[c] = std::min(int(p), n - 2);
        f[c] = p - float(i0[c]);
    }
    auto corner = [&](int r, int g, int b) -> const Rgb & { return at(i0[0] + r, i0[1] + g, i0[2] + b); };
    // The tetrahedron of the cell that holds the point: walk from the cell's
    // origin to its far corner along the axes in order of their fractions.
    int order[3] = {0, 1, 2};
    // Fractions (0.2, 0.7, 0.5) give the order green, blue, red, so the walk goes 000, 010, 011,
    // 111. With equal fractions the inner corners cancel out, whatever the order of the ties.
    std::sort(order, order + 3, [&f](int a, int b) { return f[a] > f[b]; });
    Rgb out = corner(0, 0, 0);
    int step[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const Rgb &from = corner(step[0], step[1], step[2]);
        step[order[k]] = 1;
        const Rgb &to = corner(step[0], step[1], step[2]);
        for (int c = 0; c < 3; ++c)
            out[c] += f[order[k]] * (to[c] - from[c]);
    }
    return out;
}

QByteArray bakeCube(const LutRecipe &recipe, int n)
{
    const RgbTransform apply = chain(recipe);
    QByteArray text;
    text += "TITLE \"" + QByteArray(recipe.title) + "\"\n";
    text += "# Baked by kite-lutbake with OpenColorIO " + QByteArray(OCIO::GetVersion()) + ":\n";
    for (const QString &step : chainSteps(recipe))
        text += "#   " + step.toUtf8() + '\n';
    text += "LUT_3D_SIZE " + QByteArray::number(n) + "\n";
    text += "DOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n";
    // A line is three numbers of 8 characters, such as 0.123456, each with a separator: 27 bytes.
    text.reserve(text.size() + n * n * n * 27);
    // .cube order: red fastest.
    for (int b = 0; b < n; ++b) {
        for (int g = 0; g < n; ++g) {
            for (int r = 0; r < n; ++r) {
                Rgb rgb = {float(double(r) / (n - 1)), float(double(g) / (n - 1)), float(double(b) / (n - 1))};
                apply(rgb);
                for (int c = 0; c < 3; ++c) {
                    // Checked before the clamp, which would turn an infinity into a plausible 0 or
                    // 1. The empty result is the caller's sign of failure.
                    if (!std::isfinite(rgb[c]))
                        return QByteArray();
                    text += QByteArray::number(std::clamp(double(rgb[c]), 0.0, 1.0), 'f', 6);
                    text += c < 2 ? ' ' : '\n';
                }
            }
        }
    }
    return text;
}

} // namespace defaultluts
