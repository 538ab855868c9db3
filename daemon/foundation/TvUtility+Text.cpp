#include "daemon/foundation/TvUtility+Text.h"

#include <fnmatch.h>
#include <sys/random.h>

#include <QStringList>
#include <cerrno>
#include <utility>

#include "daemon/foundation/TvLocalizedString.h"

namespace {

quint64 randomWord() {
    quint64 v = 0;
    char* p = reinterpret_cast<char*>(&v);
    size_t got = 0;
    while (got < sizeof v) {
        const ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return v;
}

// Uniform in [0, bound) without modulo bias.
quint64 uniformBelow(quint64 bound) {
    if (bound <= 1) return 0;
    const quint64 limit = ~quint64(0) - (~quint64(0) % bound);
    quint64 r;
    do {
        r = randomWord();
    } while (r >= limit);
    return r % bound;
}

}  // namespace

namespace cx::foundation {
QString readFAQURL() {
    const QString v = TvLocalizedString(QStringLiteral("ReadFAQURL"));
    return (v.isEmpty() || v == QLatin1String("ReadFAQURL"))
               ? QStringLiteral("https://www.caldrix.com/online-backup-mac-faq#pre-authorize")
               : v;
}
}  // namespace cx::foundation

namespace TvUtility {

bool isStringcontainsKeyString(const QString& text, const QString& key) {
    return !text.isNull() && !key.isEmpty() && text.contains(key, Qt::CaseSensitive);
}

bool isStringcontainsKeyStringCaseInsesitive(const QString& text, const QString& key) {
    return !text.isEmpty() && !key.isEmpty() && text.contains(key, Qt::CaseInsensitive);
}

bool isStringmatchesPattern(const QString& text, const QString& pattern) {
    if (text.isNull() || pattern.isNull()) return false;
    return ::fnmatch(pattern.toUtf8().constData(), text.toUtf8().constData(), FNM_CASEFOLD) == 0;
}

int LocateCharecterInChar(const QString& text, QChar c) {
    return text.isEmpty() ? -1 : static_cast<int>(text.indexOf(c));
}

bool isEmailID(const QString& text) {
    const QStringList at = text.split('@');
    if (at.size() != 2) return false;
    const QStringList dot = at[1].split('.');
    return dot.size() >= 2 && !dot[0].isEmpty();
}

bool isValidEmailID(const QString& text) {
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '@' ||
                        u == '_' || u == '-' || u == '.';
        if (!ok) return false;
    }
    return isEmailID(text);
}

QString removePrefixedZeroesFromString(const QString& text) {
    if (text.isNull()) return QString();
    qsizetype i = 0;
    while (i < text.size() && text[i] == QLatin1Char('0')) ++i;
    return i == text.size() ? QStringLiteral("0") : text.mid(i);
}

QString appendZeroesToString(const QString& text) {
    if (text.isNull() || text.size() >= 20) return QString();
    return QString(20 - text.size(), QLatin1Char('0')) + text;
}

long long randomNumberBetweenmaxNumber(long long min, long long max) {
    if (min > max) std::swap(min, max);
    const quint64 span = static_cast<quint64>(max) - static_cast<quint64>(min);
    if (span == ~quint64(0)) return static_cast<long long>(randomWord());
    return static_cast<long long>(static_cast<quint64>(min) + uniformBelow(span + 1));
}

QString randomStringOfLength(int length) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString out;
    out.reserve(length > 0 ? length : 0);
    for (int i = 0; i < length; ++i) out.append(QLatin1Char(kAlphabet[uniformBelow(36)]));
    return out;
}

QString addHrefTagForReadFAQInisForEmail(const QString& message, bool isForEmail) {
    const QString faq = cx::foundation::readFAQURL();
    QString out = message;
    if (isForEmail) out.replace(QLatin1String("\n"), QLatin1String("<br/>"));
    const QString quote = isForEmail ? QString() : QStringLiteral("\"");
    const QString link = QStringLiteral("<a href=%1%2%3 target=_blank>%4</a>")
                             .arg(quote, faq, quote, QStringLiteral("To know more, read FAQ."));
    out.replace(QStringLiteral("To know more visit %1").arg(faq), link);
    return out;
}

}  // namespace TvUtility
