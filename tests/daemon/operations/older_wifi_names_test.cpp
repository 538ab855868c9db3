// Finished database files on a Wi-Fi device get their ".tvt" back; files still
// in progress are listed; links on the device are never followed.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "daemon/operations/ZebOperationController.h"

namespace {
void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}
}  // namespace

TEST(OlderWifiNames, FinishedFilesAreRenamedProgressFilesListedLinksLeftAlone) {
    QTemporaryDir dir, outside;
    const QString ldb = dir.path() + "/LDB";
    touch(ldb + "/a.tvt.wifi_3");
    touch(ldb + "/b.tvt.wifi_4");
    touch(ldb + "/c.tvt.wifi_3.progress");
    touch(ldb + "/sub/d.tvt.wifi_3");
    touch(ldb + "/plain.tvt");
    touch(outside.path() + "/e.tvt.wifi_3");
    ASSERT_TRUE(QFile::link(outside.path(), ldb + "/elsewhere"));

    struct Case {
        const char* index;
        QStringList present, absent;
    } cases[] = {
        {"3", {"a.tvt", "b.tvt.wifi_4", "sub/d.tvt", "plain.tvt"}, {"a.tvt.wifi_3", "sub/d.tvt.wifi_3"}},
        // The empty index takes every "wifi_" entry.
        {"", {"b.tvt"}, {"b.tvt.wifi_4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const QStringList inProgress = cx::operations::renameWifiDatabaseFiles(ldb, c.index);
        EXPECT_EQ(inProgress, QStringList{ldb + "/c.tvt.wifi_3.progress"});
        for (const QString& p : c.present) EXPECT_TRUE(QFileInfo::exists(ldb + "/" + p)) << p.toStdString();
        for (const QString& p : c.absent) EXPECT_FALSE(QFileInfo::exists(ldb + "/" + p)) << p.toStdString();
    }
    // Nothing behind the link was touched.
    EXPECT_TRUE(QFileInfo::exists(outside.path() + "/e.tvt.wifi_3"));
    // A root that is itself a link or missing gives nothing.
    EXPECT_TRUE(cx::operations::renameWifiDatabaseFiles(ldb + "/elsewhere", "3").isEmpty());
    EXPECT_TRUE(cx::operations::renameWifiDatabaseFiles(dir.path() + "/none", "3").isEmpty());
}
