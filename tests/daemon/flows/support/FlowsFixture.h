#pragma once
// A temporary root with a path table pointing inside it, a passwd file giving
// the test user a home there, and a recording creator delegate.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

#include "common/platform/Plist.h"
#include "daemon/flows/CaldrixBackupProcessesFilesCreator.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::flows::test {

inline void writeText(const QString& path, const QByteArray& bytes = "x") {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

inline QString readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class FlowsSandbox {
public:
    FlowsSandbox() {
        EXPECT_TRUE(dir.isValid());
        root = dir.path();
        home = root + "/home/alice";
        QDir().mkpath(home);
        QDir().mkpath(root + "/res");
        QDir().mkpath(root + "/op");
        const QString passwd = root + "/passwd";
        QFile f(passwd);
        f.open(QIODevice::WriteOnly);
        f.write(QString("alice:x:%1:%2::%3:/bin/sh\n").arg(::getuid()).arg(::getgid()).arg(home).toUtf8());
        f.close();
        table = QVariantMap{
            {"ApplicationUserDefault", "%@/.config/caldrix/UserDefaults.plist"},
            {"ApplicationRootFolderPath", root + "/var/lib/caldrix"},
            {"DedupBackupsetSize", "%@/.local/share/caldrix/%@/DedupBackupsetSize.plist"},
            {"FilePathForNewineFilesList", root + "/var/lib/caldrix/%@/NewlineFilesList.plist"},
            {"PermissionDeniedFolderFilePath", "%@/.local/share/caldrix/%@/PermissionDenied.plist"},
            {"OSPermissionDeniedFolderFilePath", "%@/.local/share/caldrix/%@/OSPermissionDenied.plist"},
            {"PermissionDeniedLocalFolderFilePath", "%@/.local/share/caldrix/%@/PermissionDeniedLocal.plist"},
            {"OSPermissionDeniedLocalFolderFilePath", "%@/.local/share/caldrix/%@/OSPermissionDeniedLocal.plist"},
            {"FileEnumerationSettings", root + "/var/lib/caldrix/FileEnumerationSettings.plist"},
            {"InteractiveTraceFilePath", root + "/log/Interactive.log"},
            {"InteractiveSessionLog", root + "/log/InteractiveSession.log"},
            {"DeduplicationTraceFilePath", root + "/log/Dedup.log"},
            {"UserStatusForDedup", "%@/.local/share/caldrix/%@/UserStatusForDedup.plist"},
        };
        QDir().mkpath(root + "/var/lib/caldrix");
        cx::platform::Plist::writeFile(root + "/res/Localizable.plist", table);
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(root + "/res"));
        qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(passwd));
        cx::foundation::resetLocalizedStringCache();
        cx::platform::Plist::writeFile(table.value("FileEnumerationSettings").toString(),
                                       QVariantMap{{"filedelay", 0.0}, {"folderdelay", 0.0}});
    }
    ~FlowsSandbox() {
        qunsetenv("CALDRIX_RESOURCE_DIR");
        qunsetenv("CALDRIX_PASSWD_FILE");
        cx::foundation::resetLocalizedStringCache();
    }
    QString newlinePlist() const { return root + "/var/lib/caldrix/acct/NewlineFilesList.plist"; }

    QTemporaryDir dir;
    QString root, home;
    QVariantMap table;
};

// Remembers what a creator told its manager; reads each written list back.
class RecordingDelegate : public CaldrixOperationProcessesFilesCreatorProtocol {
public:
    void didCreateFileWithIndexandCummulativeStaticsandFileName(quint64 index, const QVariantMap& stats,
                                                               const QString& name) override {
        std::lock_guard<std::mutex> g(m);
        created << QString("%1_%2").arg(name).arg(index);
        lastStats = stats;
    }
    void didCompleteFileListCreationWithDetails(const QVariantMap&) override { ++completions; }
    void didFailToWriteFileListwithFilesreason(const QStringList& paths, const QString& reason) override {
        failed << paths;
        failReason = reason;
    }
    void didSkipFilewithReason(const QString& path, const QString& reason) override { skipped.insert(path, reason); }
    void updateOperationExtraDataWithKey(const QString& key) override { extraKeys << key; }
    void updateSyncFilesCount(quint64 files, quint64) override { syncFiles += files; }

    std::mutex m;
    QStringList created, failed, extraKeys;
    QString failReason;
    QMap<QString, QString> skipped;
    QVariantMap lastStats;
    int completions = 0;
    quint64 syncFiles = 0;
};

// Every line of every list in the folder, and the largest list.
inline QStringList allListedLines(const QString& folder, const QString& prefix, int* largest = nullptr) {
    QStringList all;
    if (largest) *largest = 0;
    for (const QString& n : QDir(folder).entryList({prefix + "_*"}, QDir::Files)) {
        const QString t = readText(folder + "/" + n);
        EXPECT_FALSE(t.endsWith('\n')) << n.toStdString();
        const QStringList lines = t.split('\n');
        if (largest) *largest = std::max<int>(*largest, lines.size());
        all << lines;
    }
    return all;
}

}  // namespace cx::flows::test
