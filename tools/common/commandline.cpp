#include "commandline.h"

#include <QCoreApplication>
#include <QTextCodec>

#include <algorithm>

namespace {

constexpr ushort KeptByteBase = 0xDC00;  // a kept byte b is U+DC00 + b (b >= 0x80)

bool isKeptByte(ushort u)
{
    return u >= KeptByteBase + 0x80 && u <= KeptByteBase + 0xFF;
}

// The length of the well-formed UTF-8 sequence that starts at `s` (at most
// `n` bytes there); 0 when it is not one; -1 when the bytes so far are the
// start of one that goes on past `n`.
int sequenceLength(const uchar *s, int n)
{
    const uchar lead = s[0];
    if (lead < 0x80)
        return 1;
    int length;
    uchar low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;   // no overlong forms
        else if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        if (i >= n)
            return -1;
        const uchar lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (s[i] < lo || s[i] > hi)
            return 0;
    }
    return length;
}

uint codePoint(const uchar *s, int length)
{
    switch (length) {
    case 1:
        return s[0];
    case 2:
        return uint(s[0] & 0x1F) << 6 | (s[1] & 0x3F);
    case 3:
        return uint(s[0] & 0x0F) << 12 | uint(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
    default:
        return uint(s[0] & 0x07) << 18 | uint(s[1] & 0x3F) << 12 | uint(s[2] & 0x3F) << 6 | (s[3] & 0x3F);
    }
}

// A stream's state: up to 3 bytes of a sequence cut by the end of a block
// (decoding), or a high surrogate cut from its pair (encoding), in
// state_data[0]; their count in remainingChars.
QString decode(const char *in, int length, QTextCodec::ConverterState *state)
{
    QByteArray bytes;
    if (state && state->remainingChars > 0) {
        for (int i = 0; i < state->remainingChars; ++i)
            bytes.append(char((state->state_data[0] >> (8 * i)) & 0xFF));
        state->remainingChars = 0;
        state->state_data[0] = 0;
    }
    bytes.append(in, length);
    const uchar *s = reinterpret_cast<const uchar *>(bytes.constData());
    const int n = bytes.size();

    QString out;
    out.reserve(n);
    int i = 0;
    // Like Qt's own UTF-8 codec, a stream's byte order mark is no text.
    if (state && !(state->flags & QTextCodec::IgnoreHeader) && n > 0) {
        static const uchar bom[3] = {0xEF, 0xBB, 0xBF};
        const int seen = std::min(n, 3);
        if (std::equal(s, s + seen, bom)) {
            if (seen < 3) {
                // Not known yet: wait for the next block.
                for (int k = 0; k < n; ++k)
                    state->state_data[0] |= uint(s[k]) << (8 * k);
                state->remainingChars = n;
                return QString();
            }
            i = 3;
        }
        state->flags |= QTextCodec::IgnoreHeader;
    }
    while (i < n) {
        const int len = sequenceLength(s + i, n - i);
        if (len < 0 && state) {
            // Cut by the end of the block: the rest comes with the next one.
            for (int k = 0; k < n - i; ++k)
                state->state_data[0] |= uint(s[i + k]) << (8 * k);
            state->remainingChars = n - i;
            break;
        }
        if (len <= 0) {
            out.append(QChar(ushort(KeptByteBase + s[i])));
            ++i;
            continue;
        }
        const uint c = codePoint(s + i, len);
        if (c >= 0x10000) {
            out.append(QChar(QChar::highSurrogate(c)));
            out.append(QChar(QChar::lowSurrogate(c)));
        } else {
            out.append(QChar(ushort(c)));
        }
        i += len;
    }
    return out;
}

void appendUtf8(QByteArray &out, uint c)
{
    if (c < 0x80) {
        out.append(char(c));
    } else if (c < 0x800) {
        out.append(char(0xC0 | (c >> 6)));
        out.append(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.append(char(0xE0 | (c >> 12)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    } else {
        out.append(char(0xF0 | (c >> 18)));
        out.append(char(0x80 | ((c >> 12) & 0x3F)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    }
}

QByteArray encode(const QChar *in, int length, QTextCodec::ConverterState *state)
{
    QByteArray out;
    out.reserve(length * 3);
    const char replacement = state && (state->flags & QTextCodec::ConvertInvalidToNull) ? '\0' : '?';
    auto invalid = [&] {
        out.append(replacement);
        if (state)
            ++state->invalidChars;
    };
    int i = 0;
    if (state && state->remainingChars > 0) {
        const ushort high = ushort(state->state_data[0]);
        state->remainingChars = 0;
        state->state_data[0] = 0;
        if (length == 0) {
            state->state_data[0] = high;
            state->remainingChars = 1;
            return out;
        }
        if (QChar::isLowSurrogate(in[0].unicode())) {
            appendUtf8(out, QChar::surrogateToUcs4(high, in[0].unicode()));
            i = 1;
        } else {
            invalid();
        }
    }
    for (; i < length; ++i) {
        const ushort u = in[i].unicode();
        if (QChar::isHighSurrogate(u)) {
            if (i + 1 < length && QChar::isLowSurrogate(in[i + 1].unicode())) {
                appendUtf8(out, QChar::surrogateToUcs4(u, in[i + 1].unicode()));
                ++i;
            } else if (i + 1 == length && state) {
                // Its pair comes with the next block.
                state->state_data[0] = u;
                state->remainingChars = 1;
            } else {
                invalid();
            }
        } else if (isKeptByte(u)) {
            out.append(char(u - KeptByteBase));
        } else if (QChar::isLowSurrogate(u)) {
            invalid();
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

class KeepingUtf8Codec : public QTextCodec {
public:
    QByteArray name() const override { return QByteArrayLiteral("x-kite-utf-8-kept-bytes"); }
    // Not UTF-8's 106: a lookup of UTF-8 must find Qt's own codec.
    int mibEnum() const override { return 0; }

protected:
    QString convertToUnicode(const char *in, int length, ConverterState *state) const override
    {
        return decode(in, length, state);
    }
    QByteArray convertFromUnicode(const QChar *in, int length, ConverterState *state) const override
    {
        return encode(in, length, state);
    }
};

}  // namespace

QString bytesToText(const QByteArray &bytes)
{
    return decode(bytes.constData(), bytes.size(), nullptr);
}

QByteArray textToBytes(const QString &text)
{
    return encode(text.constData(), text.size(), nullptr);
}

namespace {

void keepBytesThatAreNotUtf8()
{
    // Other locales' codecs are left alone: the single-byte ones keep every
    // byte already.
    QTextCodec *locale = QTextCodec::codecForLocale();
    if (locale && locale->mibEnum() == 106)
        QTextCodec::setCodecForLocale(new KeepingUtf8Codec);  // Qt owns its codecs
}

}  // namespace

QStringList commandLineArguments()
{
    keepBytesThatAreNotUtf8();
    return QCoreApplication::arguments();
}

QStringList commandLineArguments(int argc, char **argv)
{
    keepBytesThatAreNotUtf8();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}
