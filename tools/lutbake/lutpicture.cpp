/*
 * Draws the test image twice for each recipe: as the camera would encode it, and below that
 * through the recipe's LUT file. For each pixel, scene() gives linear ACES2065-1, the recipe's
 * encoding turns it into code values, and the grid from loadDeviceLut() is applied to those same
 * values. The labels are painted last, over the finished tiles. Text drawing needs a
 * QGuiApplication, which the caller must have created.
 */
#include "lutpicture.h"

#include "defaultluts.h"
#include "lutreader.h"

#include <QBuffer>
#include <QFont>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using defaultluts::Rgb;

constexpr int kTileWidth = 160;
constexpr int kRampHeight = 36;
constexpr int kStepHeight = 24;
constexpr int kPatchHeight = 36;
// 36 + 24 + 2 * 36 = 132 rows; scene() splits y by the same constants, so a new band has to be
// added in both places.
constexpr int kTileHeight = kRampHeight + kStepHeight + 2 * kPatchHeight;
constexpr int kGap = 8;
constexpr int kLabelWidth = 130;
constexpr int kHeaderHeight = 22;
constexpr int kDeviceSize = 17;

// Scene-linear ACES2065-1 of the test image at (x, y) of a tile.
Rgb scene(int x, int y, const defaultluts::RgbTransform &fromAcesCg)
{
    if (y < kRampHeight) {
        // -8 to +6 stops around 18 % grey.
        const double stops = -8.0 + 14.0 * x / (kTileWidth - 1);
        // x = 0 gives 0.18 / 256, about 0.0007, and x = 159 gives 0.18 * 64 = 11.52.
        const float v = float(0.18 * std::pow(2.0, stops));
        return {v, v, v};
    }
    if (y < kRampHeight + kStepHeight) {
        static const double steps[] = {-6, -4, -2, -1, 0, 1, 2, 4};
        // Each step is 20 pixels wide: x = 19 still gives index 0 and x = 159 gives index 7.
        const float v = float(0.18 * std::pow(2.0, steps[x * 8 / kTileWidth]));
        return {v, v, v};
    }
    // Linear ACEScg: red, green, blue, yellow / cyan, magenta, skin, foliage.
    static const Rgb patches[8] = {{0.35f, 0.04f, 0.03f}, {0.06f, 0.30f, 0.05f}, {0.03f, 0.05f, 0.35f},
                                   {0.40f, 0.35f, 0.04f}, {0.05f, 0.30f, 0.35f}, {0.30f, 0.05f, 0.30f},
                                   {0.42f, 0.26f, 0.18f}, {0.10f, 0.16f, 0.05f}};
    // Rows 60 to 95 of the tile give 0 and rows 96 to 131 give 1; the column below changes every
    // 40 pixels.
    const int row = (y - kRampHeight - kStepHeight) / kPatchHeight;
    Rgb rgb = patches[row * 4 + x * 4 / kTileWidth];
    // Only the patches need converting; the greys above are neutral in ACES2065-1 already, as
    // their channels are equal.
    fromAcesCg(rgb);
    return rgb;
}

// The LUT as the receiver holds it: the reader's 10-bit words unpacked.
bool loadDeviceLut(const QString &path, defaultluts::LutGrid &lut, QString *error)
{
    std::vector<uint8_t> words(kLutOutputCapacity);
    uint8_t fileSize = 0;
    int bytes = 0;
    QStringList log;
    // The reader's messages are collected and shown only if it fails.
    if (!loadLutFile(path, kDeviceSize, fileSize, bytes, words.data(), [&log](const QString &l) { log << l; })) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, log.join(QString()).trimmed());
        return false;
    }
    lut.n = kDeviceSize;
    lut.v.resize(size_t(kDeviceSize) * kDeviceSize * kDeviceSize);
    // Words are copied in sequence, so they have to come in LutGrid's order, red slowest. The loop
    // reads 17 * 17 * 17 * 4 = 19652 bytes.
    for (size_t i = 0; i < lut.v.size(); ++i) {
        const uint8_t *p = &words[i * 4];
        // The most significant byte comes first. Red is in bits 20 to 29, green in 10 to 19 and
        // blue in 0 to 9, so 0x3FFFFFFF unpacks to white.
        const uint32_t w = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        lut.v[i] = {float((w >> 20) & 1023) / 1023.0f, float((w >> 10) & 1023) / 1023.0f, float(w & 1023) / 1023.0f};
    }
    return true;
}

QRgb pixel(const Rgb &rgb)
{
    // Rounds to the nearest level instead of cutting off: 0.5 gives 127.5 and becomes 128.
    auto byte = [](float v) { return int(std::lround(std::clamp(double(v), 0.0, 1.0) * 255.0)); };
    return qRgb(byte(rgb[0]), byte(rgb[1]), byte(rgb[2]));
}

} // namespace

QByteArray drawLutPicture(const QString &dir, QString *error)
{
    const QVector<defaultluts::LutRecipe> &set = defaultluts::recipes();
    // Eleven recipes make 130 + 11 * 168 = 1978 pixels.
    const int width = kLabelWidth + set.size() * (kTileWidth + kGap);
    const int height = kHeaderHeight + 2 * (kTileHeight + kGap) + kGap;
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(qRgb(40, 40, 40));
    const defaultluts::RgbTransform fromAcesCg = defaultluts::acesCgToAces();

    for (int column = 0; column < set.size(); ++column) {
        const defaultluts::LutRecipe &recipe = set[column];
        defaultluts::LutGrid lut;
        // One file that does not read ends the whole picture, so no column is left blank.
        if (!loadDeviceLut(dir + QLatin1Char('/') + QLatin1String(recipe.file), lut, error))
            return QByteArray();
        const defaultluts::RgbTransform encode = defaultluts::encoding(recipe);
        const int left = kLabelWidth + column * (kTileWidth + kGap);
        for (int y = 0; y < kTileHeight; ++y) {
            for (int x = 0; x < kTileWidth; ++x) {
                Rgb code = scene(x, y, fromAcesCg);
                encode(code);
                image.setPixel(left + x, kHeaderHeight + y, pixel(code));
                // The LUT gets the unclamped float code, not the 8-bit pixel above it, so the
                // upper row's rounding does not reach the lower one.
                image.setPixel(left + x, kHeaderHeight + kTileHeight + kGap + y, pixel(lut.apply(code)));
            }
        }
    }

    QPainter painter(&image);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(12);
    painter.setFont(font);
    painter.setPen(QColor(230, 230, 230));
    for (int column = 0; column < set.size(); ++column) {
        // The part before the first full stop is the preset's name: "00_Rec709.cube" gives
        // "00_Rec709".
        const QString name = QString::fromLatin1(set[column].file).section(QLatin1Char('.'), 0, 0);
        painter.drawText(QRect(kLabelWidth + column * (kTileWidth + kGap), 0, kTileWidth, kHeaderHeight),
                         Qt::AlignCenter, name);
    }
    painter.drawText(QRect(6, kHeaderHeight, kLabelWidth - 12, kTileHeight), Qt::AlignVCenter | Qt::TextWordWrap,
                     QStringLiteral("camera signal\n(log code values)"));
    painter.drawText(QRect(6, kHeaderHeight + kTileHeight + kGap, kLabelWidth - 12, kTileHeight),
                     Qt::AlignVCenter | Qt::TextWordWrap, QStringLiteral("through the preset\n(17-point device grid,\ntetrahedral)"));
    // Painting has to end before the image is saved.
    painter.end();

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        *error = QStringLiteral("cannot encode the picture");
        return QByteArray();
    }
    return png;
}
