// The default LUT set the program ships: which files, made from which
// OpenColorIO 2.1 built-in transforms, and how they are baked.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace defaultluts {

// One file of the set.
struct LutRecipe
{
    const char *file;    // file name; in name order the set's preset order
    const char *title;   // the .cube TITLE
    const char *camera;  // built-in camera -> ACES2065-1 transform; nullptr: identity
    // Canon defines its log curves on the video level (0 at code 64, 1 at
    // 940 of 10 bits), the others on the full code range: a Canon recipe
    // first takes the code value to the video level, so that every preset
    // reads the same signal.
    bool videoLevel;
};

// The output half of every conversion (after the camera's transform).
extern const char *const kAcesOutput;
extern const char *const kDisplay;

// The edge length of the baked files.
constexpr int kGridSize = 33;

const QVector<LutRecipe> &recipes();

using Rgb = std::array<float, 3>;
// One RGB triple through a transform, in place.
using RgbTransform = std::function<void(Rgb &)>;

// The whole chain of a recipe, code value in, display code out, unclamped.
RgbTransform chain(const LutRecipe &recipe);
// The camera's encoding: scene-linear ACES2065-1 to its code values (the
// inverse of its input half). The identity's encoding is the ACES output
// itself (Rec.709 display code), which the identity leaves as it is.
RgbTransform encoding(const LutRecipe &recipe);
// Scene-linear ACES2065-1 through the output half to display code.
RgbTransform acesToDisplay();
// Linear ACEScg to ACES2065-1 (the test picture's patches are made in ACEScg).
RgbTransform acesCgToAces();

// The chain as text, one step a line (for the file and docs/luts.md).
QStringList chainSteps(const LutRecipe &recipe);

// A LUT grid as a receiver applies it: tetrahedral interpolation, which
// takes a neutral input from the grid's neutral points only.
struct LutGrid
{
    int n = 0;
    std::vector<Rgb> v;  // red slowest, blue fastest

    Rgb &at(int r, int g, int b) { return v[(size_t(r) * n + g) * n + b]; }
    const Rgb &at(int r, int g, int b) const { return v[(size_t(r) * n + g) * n + b]; }
    // Inputs are held to [0, 1].
    Rgb apply(const Rgb &in) const;
};

// The .cube text of a recipe on an n-point grid, outputs held to [0, 1].
QByteArray bakeCube(const LutRecipe &recipe, int n = kGridSize);

} // namespace defaultluts
