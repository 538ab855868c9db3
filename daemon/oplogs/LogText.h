#pragma once
// The log texts keep their printf-style formats (they are the keys of the
// language tables); this fills them in order of appearance.
#include <QString>
#include <QByteArray>
#include <QSet>
#include <QStringList>

namespace cx::oplogs {

// Replaces "%@", "%llu", "%lld", "%ld", "%d" and "%hhd" in order with `args`;
// placeholders without an argument stay; "%%" and other "%" text are copied.
QString fmt(const QString& format, const QStringList& args);

// The text without the lines " <mode> [<time>] File: <path> File size: <size>"
// whose whole path is one of `paths`.
QByteArray removeLinesOfPaths(const QByteArray& text, const QSet<QString>& paths);

}  // namespace cx::oplogs
