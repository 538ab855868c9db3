#include "daemon/oplogs/LogText.h"

namespace cx::oplogs {

QString fmt(const QString& format, const QStringList& args) {
    static const char* const kTokens[] = {"%@", "%llu", "%lld", "%hhd", "%ld", "%d"};
    QString out;
    out.reserve(format.size() + 32);
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size();) {
        if (format.at(i) != u'%') {
            out += format.at(i++);
            continue;
        }
        bool matched = false;
        for (const char* t : kTokens) {
            const QLatin1String token(t);
            if (QStringView(format).mid(i).startsWith(token)) {
                out += next < args.size() ? args.at(next++) : QString(token);
                i += token.size();
                matched = true;
                break;
            }
        }
        if (!matched) out += format.at(i++);
    }
    return out;
}

QByteArray removeLinesOfPaths(const QByteArray& text, const QSet<QString>& paths) {
    // A line " <mode> [<time>] File: <path> File size: <size>" is removed when
    // its whole path is retained; a longer path sharing the prefix stays.
    static const QByteArray kFile = "File: ", kSize = " File size: ";
    QByteArray out;
    out.reserve(text.size());
    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype end = text.indexOf('\n', pos);
        const qsizetype next = end < 0 ? text.size() : end + 1;
        if (end < 0) end = text.size();
        const QByteArrayView line(text.constData() + pos, end - pos);
        bool drop = false;
        const qsizetype f = line.indexOf(kFile);
        if (f >= 0) {
            const qsizetype s = line.lastIndexOf(kSize);
            const qsizetype start = f + kFile.size();
            const QByteArrayView path = s > start ? line.sliced(start, s - start) : line.sliced(start);
            drop = paths.contains(QString::fromUtf8(path));
        }
        if (!drop) out.append(text.constData() + pos, next - pos);
        pos = next;
    }
    return out;
}

}  // namespace cx::oplogs
