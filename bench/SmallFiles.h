#pragma once
// Set-up shared by the benchmarks that run the daemon in the tests' sandbox.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtGlobal>

namespace cx::bench {

// A positive integer from the environment, or the fallback.
inline int envInt(const char* name, int fallback) {
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v > 0 ? v : fallback;
}

// `files` small files of 64 bytes to 4 KiB with distinct contents, 1000 to a
// "folder NNN" below root. Their total size, or -1 with *error set.
inline qint64 writeSmallFiles(const QString& root, int files, QString* error) {
    const QByteArray body(4096, 'x');
    qint64 total = 0;
    for (int i = 0; i < files; ++i) {
        const QString dir = QStringLiteral("%1/folder %2").arg(root).arg(i / 1000, 3, 10, QLatin1Char('0'));
        if (i % 1000 == 0) QDir().mkpath(dir);
        QFile f(QStringLiteral("%1/file %2.dat").arg(dir).arg(i));
        if (!f.open(QIODevice::WriteOnly)) {
            *error = "cannot write " + f.fileName();
            return -1;
        }
        const QByteArray bytes = QByteArray::number(i) + body.left(64 + (i * 37) % 4000);
        f.write(bytes);
        total += bytes.size();
    }
    return total;
}

}  // namespace cx::bench
