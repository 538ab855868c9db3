#include "daemon/foundation/PathRules.h"

#include <QDir>

namespace cx::PathRules {
namespace {

// Length of the placeholder starting at tmpl[i] (which is '%'), 0 when none.
int placeholderLength(const QString& tmpl, qsizetype i) {
    const QStringView rest = QStringView(tmpl).mid(i);
    if (rest.startsWith(u"%@") || rest.startsWith(u"%d")) return 2;
    if (rest.startsWith(u"%ld")) return 3;
    return 0;
}

}  // namespace

QString standardize(const QString& path) {
    if (path.isEmpty()) return path;
    QString p = path;
    if (p == QLatin1String("~") || p.startsWith(QLatin1String("~/"))) {
        const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
        if (!home.isEmpty()) p = home + p.mid(1);
    }
    QString out = QDir::cleanPath(p);
    // Above the root there is only the root.
    while (out == QLatin1String("/..") || out.startsWith(QLatin1String("/../"))) out = out.size() == 3 ? "/" : out.mid(3);
    return out;
}

QString fill(const QString& tmpl, const QStringList& args) {
    QString out;
    out.reserve(tmpl.size() + 64);
    qsizetype next = 0;
    for (qsizetype i = 0; i < tmpl.size();) {
        const int len = tmpl[i] == QLatin1Char('%') ? placeholderLength(tmpl, i) : 0;
        if (len == 0) {
            out += tmpl[i++];
            continue;
        }
        out += next < args.size() ? args[next] : tmpl.mid(i, len);
        ++next;
        i += len;
    }
    return out;
}

QString fillStandardized(const QString& tmpl, const QStringList& args) {
    return standardize(fill(tmpl, args));
}

QStringList placeholders(const QString& tmpl) {
    QStringList out;
    for (qsizetype i = 0; i < tmpl.size();) {
        const int len = tmpl[i] == QLatin1Char('%') ? placeholderLength(tmpl, i) : 0;
        if (len == 0) {
            ++i;
            continue;
        }
        out << tmpl.mid(i, len);
        i += len;
    }
    return out;
}

QString joinToHome(const QString& home, const QString& relative) {
    if (home.isEmpty()) return QString("");
    QString rel = relative;
    while (rel.startsWith(QLatin1Char('/'))) rel.remove(0, 1);
    QString out = rel.isEmpty() ? home : home + QLatin1Char('/') + rel;
    while (out.contains(QLatin1String("//"))) out.replace(QLatin1String("//"), QLatin1String("/"));
    return out;
}

}  // namespace cx::PathRules
