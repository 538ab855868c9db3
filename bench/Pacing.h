#pragma once
// The two pacing settings every whole-daemon benchmark runs with, and the
// check of a backup's counts. The daemon reads the pacing plist at the start
// of each job, so one daemon serves both settings.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "common/platform/Plist.h"

namespace cx::bench {

enum class Pacing {
    Defaults,  // no pacing plist: the pauses and priorities a user has
    Zero,      // the walk's and the database road's pauses set to 0
};

inline const char* pacingName(Pacing p) { return p == Pacing::Defaults ? "defaults" : "pauses 0"; }
inline const char* pacingTag(Pacing p) { return p == Pacing::Defaults ? "defaults" : "pauses0"; }

// CX_BENCH_PACING=defaults or =zero runs one setting; by default both, defaults
// first. The older CX_BENCH_PACED=1 means defaults only.
inline QList<Pacing> pacingModes() {
    const QString v = qEnvironmentVariable("CX_BENCH_PACING");
    if (v == QLatin1String("defaults") || (v.isEmpty() && qEnvironmentVariableIsSet("CX_BENCH_PACED")))
        return {Pacing::Defaults};
    if (v == QLatin1String("zero")) return {Pacing::Zero};
    return {Pacing::Defaults, Pacing::Zero};
}

// Removes (Defaults) or writes (Zero) the plist at `path`, the sandbox's
// "FileEnumerationSettings". False with *error set when that fails.
inline bool applyPacing(const QString& path, Pacing p, QString* error) {
    if (path.isEmpty()) return *error = "no FileEnumerationSettings path", false;
    if (p == Pacing::Defaults) {
        if (QFileInfo::exists(path) && !QFile::remove(path)) return *error = "cannot remove " + path, false;
        return true;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!cx::platform::Plist::writeFile(path, QVariantMap{{"filedelay", 0.0},
                                                          {"folderdelay", 0.0},
                                                          {"dbpagedelay", 0.0},
                                                          {"dbemptypagedelay", 0.0},
                                                          {"dbfulllistdelay", 0.0}}))
        return *error = "cannot write " + path, false;
    return true;
}

// "" when a backup's completion data ended with status 0 and exactly these
// counts of files sent, in sync and failed; otherwise what differs.
inline QString backupCountsProblem(const QJsonObject& done, qint64 sent, qint64 inSync, qint64 failed = 0) {
    if (done.isEmpty()) return QStringLiteral("no completion");
    if (done.value("completionStatus").toInt(-1) != 0)
        return "backup did not complete: " + QString::fromUtf8(QJsonDocument(done).toJson(QJsonDocument::Compact).left(600));
    const QJsonObject s = done.value("statsData").toObject();
    const qint64 gotSent = s.value("fileCountSuccessForEngine").toInteger();
    const qint64 gotSync = s.value("fileCountSyncForEngine").toInteger();
    const qint64 gotFailed = s.value("fileCountFailureForEngine").toInteger();
    if (gotSent == sent && gotSync == inSync && gotFailed == failed) return {};
    return QStringLiteral("counts sent %1 in sync %2 failed %3, expected %4 %5 %6")
        .arg(gotSent).arg(gotSync).arg(gotFailed).arg(sent).arg(inSync).arg(failed);
}

}  // namespace cx::bench
