#include "daemon/core/RunningJobsRecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <functional>

#include "common/platform/Plist.h"
#include "daemon/core/DaemonEntry.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

namespace cx::core::RunningJobsRecord {

namespace {

// Runs f on the record under an exclusive lock of a companion lock file.
bool modify(const QString& path, const std::function<void(QVariantMap&)>& f) {
    if (path.isEmpty()) return false;
    makeFolderPath(QFileInfo(path).absolutePath());
    const QByteArray lockPath = QFile::encodeName(path + QStringLiteral(".lock"));
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    ::flock(fd, LOCK_EX);
    bool parsed = false;
    QVariantMap record = cx::platform::Plist::readDictionary(path, &parsed);
    if (!parsed && QFileInfo::exists(path)) {
        // Another program's entries may be in it: keep the file, start a new record.
        const QString aside = path + QStringLiteral(".unreadable-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
        const bool moved = QFile::rename(path, aside);
        TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(
            moved ? QStringLiteral("Running-jobs record %1 could not be read; kept as %2").arg(path, aside)
                  : QStringLiteral("Running-jobs record %1 could not be read nor moved aside; left unchanged").arg(path),
            true);
        if (!moved) {
            ::flock(fd, LOCK_UN);
            ::close(fd);
            return false;
        }
    }
    f(record);
    const bool ok = cx::platform::Plist::writeFile(path, record, cx::platform::PlistFormat::Xml, 0644);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return ok;
}

}  // namespace

QVariantMap read(const QString& path) { return cx::platform::Plist::readDictionary(path); }

bool setDaemonJob(const QString& path, const QString& user, const QString& type, const QString& profile) {
    return modify(path, [&](QVariantMap& record) {
        QVariantMap section = record.value(kDaemonJobsSection).toMap();
        QVariantMap jobs = section.value(user).toMap();
        jobs.insert(type, profile);
        section.insert(user, jobs);
        record.insert(kDaemonJobsSection, section);
    });
}

bool removeDaemonJob(const QString& path, const QString& user, const QString& type) {
    return modify(path, [&](QVariantMap& record) {
        QVariantMap section = record.value(kDaemonJobsSection).toMap();
        QVariantMap jobs = section.value(user).toMap();
        jobs.remove(type);
        if (jobs.isEmpty()) section.remove(user);
        else section.insert(user, jobs);
        record.insert(kDaemonJobsSection, section);
    });
}

bool updateCoreOperationJob(const QString& path, const QString& user, const QVariantMap& entry, bool add) {
    return modify(path, [&](QVariantMap& record) {
        QVariantMap section = record.value(kCoreOperationsSection).toMap();
        QVariantList list = section.value(user).toList();
        list.removeAll(QVariant(entry));
        if (add) list << entry;
        if (list.isEmpty()) section.remove(user);
        else section.insert(user, list);
        record.insert(kCoreOperationsSection, section);
    });
}

bool hasEntries(const QVariantMap& record) {
    for (auto it = record.cbegin(); it != record.cend(); ++it) {
        const QVariant& v = it.value();
        if (v.typeId() == QMetaType::QVariantMap ? !v.toMap().isEmpty()
            : v.typeId() == QMetaType::QVariantList ? !v.toList().isEmpty()
                                                     : true)
            return true;
    }
    return false;
}

}  // namespace cx::core::RunningJobsRecord
