#include "common/TransportEncoding.h"

namespace cx::transport {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character -> value, -1 outside the alphabet. A function-local static is
// initialised once, safely when several threads decode at once.
const std::array<signed char, 128>& decodeTable() {
    static const std::array<signed char, 128> table = [] {
        std::array<signed char, 128> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i) t[size_t(kAlphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    return table;
}

QString permute(const QString& text, const std::array<int, 4>& order, bool inverse) {
    const qsizetype groups = text.size() / 4;
    QString out(groups * 4, Qt::Uninitialized);
    for (qsizetype g = 0; g < groups; ++g) {
        const qsizetype base = g * 4;
        for (int i = 0; i < 4; ++i) {
            if (inverse) out[base + order[size_t(i)]] = text[base + i];
            else out[base + i] = text[base + order[size_t(i)]];
        }
    }
    return out;
}

QString encode(const QString& text, bool padWholeGroups) {
    if (text.isEmpty()) return {};
    const qsizetype n = text.size();
    qsizetype pad = 4 - n % 4;
    if (!padWholeGroups && pad == 4) pad = 0;
    const QString body = swapCharsToEnc(text + QString(pad, QChar(kPadCharacter)));
    const QString header = QString::number(pad) + QStringLiteral("%1").arg(n, 10, 10, QLatin1Char('0')) + body;
    const QString first = swapCharsToEnc(base64EncodeData(toWtf8(header)));
    return base64EncodeData(first.toLatin1());
}

bool allDigits(const QString& s) {
    if (s.isEmpty()) return false;
    for (const QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

}  // namespace

QString swapCharsToEnc(const QString& text) { return permute(text, kGroupOrder, false); }
QString swapCharsToDec(const QString& text) { return permute(text, kGroupOrder, true); }

QString encodePerRequirement(const QString& text) { return encode(text, true); }
QString encodePerRequirementForWebSock(const QString& text) { return encode(text, false); }

QString decodePerRequirement(const QString& encoded) {
    if (encoded.isEmpty()) return {};
    const auto outer = base64DecodeString(encoded);
    if (!outer || outer->isEmpty() || outer->size() % 4 != 0) return {};
    for (const char c : *outer)
        if (static_cast<unsigned char>(c) >= 0x80) return {};
    const auto inner = base64DecodeString(swapCharsToDec(QString::fromLatin1(*outer)));
    if (!inner) return {};
    const auto header = fromWtf8(*inner);
    if (!header || header->size() < 11) return {};
    const QString padText = header->left(1), lengthText = header->mid(1, 10);
    if (!allDigits(padText) || !allDigits(lengthText)) return {};
    const qsizetype pad = padText.toInt();
    bool ok = false;
    const qlonglong n = lengthText.toLongLong(&ok);
    if (!ok || pad > 4 || n < 0 || n + pad > header->size() - 11 || (n + pad) % 4 != 0) return {};
    return swapCharsToDec(header->mid(11, qsizetype(n) + pad)).left(qsizetype(n));
}

QString base64EncodeData(const QByteArray& bytes) {
    if (bytes.isEmpty()) return {};
    const qsizetype n = bytes.size();
    QString out((n + 2) / 3 * 4, Qt::Uninitialized);
    QChar* o = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    qsizetype i = 0;
    for (; i + 2 < n; i += 3) {
        const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        *o++ = QLatin1Char(kAlphabet[(v >> 18) & 63]);
        *o++ = QLatin1Char(kAlphabet[(v >> 12) & 63]);
        *o++ = QLatin1Char(kAlphabet[(v >> 6) & 63]);
        *o++ = QLatin1Char(kAlphabet[v & 63]);
    }
    if (i < n) {
        const unsigned v = (unsigned(in[i]) << 16) | (i + 1 < n ? unsigned(in[i + 1]) << 8 : 0u);
        *o++ = QLatin1Char(kAlphabet[(v >> 18) & 63]);
        *o++ = QLatin1Char(kAlphabet[(v >> 12) & 63]);
        *o++ = i + 1 < n ? QLatin1Char(kAlphabet[(v >> 6) & 63]) : QLatin1Char('=');
        *o++ = QLatin1Char('=');
    }
    return out;
}

std::optional<QByteArray> base64DecodeString(const QString& text) {
    const auto& table = decodeTable();
    QByteArray out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned acc = 0;
    int count = 0;
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        if (c >= 0x80) return std::nullopt;
        if (c == u'=' || c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v') continue;
        const int v = table[c];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | unsigned(v);
        if (++count == 4) {
            out.append(char((acc >> 16) & 0xff));
            out.append(char((acc >> 8) & 0xff));
            out.append(char(acc & 0xff));
            acc = 0;
            count = 0;
        }
    }
    if (count == 1) return std::nullopt;
    if (count == 2) out.append(char((acc >> 4) & 0xff));
    if (count == 3) {
        out.append(char((acc >> 10) & 0xff));
        out.append(char((acc >> 2) & 0xff));
    }
    return out;
}

QString decrtyptServerTime(const QString& token) {
    constexpr qsizetype fillerLength = sizeof(kTokenFiller) - 1;
    const QString plain = permute(token, kTokenOrder, true);
    if (plain.size() <= fillerLength) return {};
    const QString seconds = plain.left(plain.size() - fillerLength);
    return allDigits(seconds) ? seconds : QString();
}

QString encryptServerTime(const QString& seconds) {
    const QString trimmed = seconds.trimmed();
    const qsizetype dot = trimmed.indexOf(QLatin1Char('.'));
    bool ok = false;
    const qlonglong value = (dot < 0 ? trimmed : trimmed.left(dot)).toLongLong(&ok);
    const QString text = QString::number(ok ? value : 0) + QLatin1String(kTokenFiller);
    return permute(text, kTokenOrder, false);
}

QByteArray toWtf8(const QString& text) {
    QByteArray out;
    out.reserve(text.size() * 3);
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode()))
            c = QChar::surrogateToUcs4(char16_t(c), text[++i].unicode());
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
    return out;
}

std::optional<QString> fromWtf8(const QByteArray& bytes) {
    QString out;
    out.reserve(bytes.size());
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const unsigned char lead = b[i];
        int extra = 0;
        char32_t c = 0, min = 0;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, c = lead & 0x1F, min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, c = lead & 0x0F, min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, c = lead & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + extra >= n && extra > 0) return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (b[i + k] & 0x3F);
        }
        if (extra > 0 && (c < min || c > 0x10FFFF)) return std::nullopt;
        if (c >= 0x10000) {
            out.append(QChar(QChar::highSurrogate(c)));
            out.append(QChar(QChar::lowSurrogate(c)));
        } else {
            out.append(QChar(char16_t(c)));
        }
        i += extra + 1;
    }
    return out;
}

}  // namespace cx::transport
