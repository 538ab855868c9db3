#include "daemon/foundation/StringExtensions.h"

#include <QDir>
#include <QFileInfo>
#include <QStringEncoder>
#include <QStringList>
#include <sys/stat.h>

#include "daemon/foundation/ProtectedStorage.h"

namespace tarvexExtension {

namespace {

long long leadingInteger(const QString& part) {
    long long v = 0;
    int i = 0;
    while (i < part.size() && part.at(i).isSpace()) ++i;
    bool neg = false;
    if (i < part.size() && (part.at(i) == '-' || part.at(i) == '+')) neg = part.at(i++) == '-';
    for (; i < part.size() && part.at(i) >= '0' && part.at(i) <= '9'; ++i) {
        if (v < 100000000000000000LL) v = v * 10 + (part.at(i).unicode() - '0');
    }
    return neg ? -v : v;
}

QChar folded(QChar c) { return c.toCaseFolded(); }

// LIKE with "*", "?" and "\" escapes, whole-text, case-insensitive.
bool likeMatch(const QString& text, const QString& pattern) {
    qsizetype t = 0, p = 0, starP = -1, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            const QChar pc = pattern.at(p);
            if (pc == '*') {
                starP = p++;
                starT = t;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++t;
                continue;
            }
            QChar lit = pc;
            qsizetype step = 1;
            if (pc == '\\' && p + 1 < pattern.size()) {
                lit = pattern.at(p + 1);
                step = 2;
            }
            if (folded(lit) == folded(text.at(t))) {
                p += step;
                ++t;
                continue;
            }
        }
        if (starP < 0) return false;
        p = starP + 1;
        t = ++starT;
    }
    while (p < pattern.size() && pattern.at(p) == '*') ++p;
    return p == pattern.size();
}

bool pathExists(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QString parentOf(const QString& path) {
    if (path == "/" || path.isEmpty()) return QStringLiteral("/");
    const qsizetype slash = path.lastIndexOf('/');
    if (slash <= 0) return QStringLiteral("/");
    return path.left(slash);
}

QString trimLineBreaks(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && (s.at(b) == '\r' || s.at(b) == '\n')) ++b;
    while (e > b && (s.at(e - 1) == '\r' || s.at(e - 1) == '\n')) --e;
    return s.mid(b, e - b);
}

}  // namespace

QString standardizedPath(const QString& path) {
    if (path.isEmpty()) return path;
    QString p = path;
    if (p == "~" || p.startsWith("~/")) p = QDir::homePath() + p.mid(1);
    p = QDir::cleanPath(p);
    return p;
}

int compareToVersion(const QString& self, const QString& version) {
    if (self == version) return 0;
    const QStringList mine = self.split('.'), theirs = version.split('.');
    for (qsizetype i = 0; i < mine.size(); ++i) {
        const long long a = leadingInteger(mine.at(i));
        const long long b = i < theirs.size() ? leadingInteger(theirs.at(i)) : 0;
        if (a < b) return -1;
        if (a > b) return 1;
    }
    return mine.size() < theirs.size() ? -1 : 0;
}

bool isOlderThanVersion(const QString& self, const QString& version) {
    return compareToVersion(self, version) == -1;
}

QString escapedPattern(const QString& self) {
    QString p = QStringLiteral("*%1*").arg(self);
    p.replace(QStringLiteral("**"), QStringLiteral("*"));
    p.replace(QStringLiteral("?"), QStringLiteral("[?]"));
    p.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    p.replace(QStringLiteral("|"), QStringLiteral("\\|"));
    p.replace(QStringLiteral("_"), QStringLiteral("\\_"));
    return p.trimmed();
}

bool isStringMatchesExpression(const QString& self, const QString& expression) {
    if (expression.isEmpty()) return false;
    QString pattern = expression;
    if (!pattern.contains('*') && !pattern.contains('?')) pattern = QStringLiteral("*%1*").arg(pattern);
    if (expression != QStringLiteral("?")) pattern.prepend('*');
    pattern.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    return likeMatch(self, pattern);
}

bool isChildOfHiddenFolder(const QString& self) {
    return self.contains(QStringLiteral("/."));
}

bool isChildOfFolder(const QString& self, const QString& path) {
    return path.size() >= self.size() && path.startsWith(self + '/');
}

bool isSubFolderOfFolder(const QString& self, const QString& folder) {
    return self.size() >= folder.size() && (self + '/').startsWith(folder + '/');
}

bool isSuperStringOf(const QString& self, const QString& path) {
    const QString target = standardizedPath(path);
    QString p = standardizedPath(self);
    for (;;) {
        if (p == target) return true;
        if (p == "/" || p.isEmpty() || p.size() <= target.size()) return false;
        p = parentOf(p);
    }
}

bool isAnyNonExistentDirectoryInPathdir(const QString& self, const QString& stopFolder, QString* highestMissing) {
    bool missing = false;
    QString p = standardizedPath(self);
    if (p.isEmpty()) return false;
    for (;;) {
        if (!pathExists(p)) {
            missing = true;
            if (highestMissing) *highestMissing = p;
        }
        const QString parent = parentOf(p);
        if (parent == stopFolder || parent == "/" || parent.size() <= stopFolder.size()) break;
        p = parent;
    }
    return missing;
}

QString newEncryptStringWithKey(const QString& self, const QString& key) {
    if (self.isEmpty()) return self;
    if (key.isEmpty()) return QString();
    QString out(self.size(), QChar());
    for (qsizetype i = 0; i < self.size(); ++i)
        out[i] = QChar(char16_t(self.at(i).unicode() + key.at((i + 1) % key.size()).unicode()));
    return out;
}

QString newDecryptStringWithKey(const QString& self, const QString& key) {
    if (self.isEmpty()) return self;
    if (key.isEmpty()) return QString();
    const QString in = trimLineBreaks(self);
    QString out(in.size(), QChar());
    for (qsizetype i = 0; i < in.size(); ++i)
        out[i] = QChar(char16_t(in.at(i).unicode() - key.at((i + 1) % key.size()).unicode()));
    return trimLineBreaks(out);
}

QString newEncryptString(const QString& self) {
    if (self.isEmpty()) return self;
    const auto key = cx::foundation::protectedstorage::storedPasswordKey(true);
    return key ? newEncryptStringWithKey(self, *key) : QString();
}

QString newDecryptString(const QString& self) {
    if (self.isEmpty()) return self;
    const auto key = cx::foundation::protectedstorage::storedPasswordKey(false);
    return key ? newDecryptStringWithKey(self, *key) : QString();
}

QString encryptedString(const QString& self) {
    QString out(self.size(), QChar());
    for (qsizetype i = 0; i < self.size(); ++i) out[i] = QChar(char16_t(self.at(i).unicode() << 1));
    return self.isNull() ? QString() : out;
}

QString decryptedString(const QString& self) {
    QString out(self.size(), QChar());
    for (qsizetype i = 0; i < self.size(); ++i) out[i] = QChar(char16_t(self.at(i).unicode() >> 1));
    return self.isNull() ? QString() : out;
}

QString stringByAddingRFC3875PercentEscapesUsingEncodingForKey(const QString& self,
                                                                QStringConverter::Encoding encoding) {
    QStringEncoder encoder(encoding);
    const QByteArray bytes = encoder.encode(self);
    return QString::fromLatin1(bytes.toPercentEncoding("*", "~"));
}

QString escapeDoubleQuotes(const QString& self) {
    QString s = self;
    return s.replace(QStringLiteral("\""), QStringLiteral("\"\""));
}

QString removeLeadingCharacter(const QString& self) {
    return self.isEmpty() ? self : self.mid(1);
}

QString removeTrailingCharacter(const QString& self) {
    return self.isEmpty() ? self : self.left(self.size() - 1);
}

QString trimFirstLastCharacters(const QString& self) {
    return self.size() < 2 ? QString("") : self.mid(1, self.size() - 2);
}

}  // namespace tarvexExtension
