// The running-jobs record is shared with other programs: a record that cannot
// be read is kept aside, never silently replaced by a new one.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "daemon/core/RunningJobsRecord.h"

namespace {

QByteArray readAll(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(RunningJobsRecord, AnUnreadableRecordIsKeptAsideAndTheNewEntryWritten) {
    struct Case {
        const char* name;
        QByteArray before;
        bool keptAside;
    };
    const QByteArray other = cx::platform::Plist::toData(
        QVariantMap{{"DaemonJobs", QVariantMap{{"bert", QVariantMap{{"Backup", "bob"}}}}}});
    const Case cases[] = {
        {"not a property list", "\x01\x02 garbage", true},
        {"a list, not a dictionary", cx::platform::Plist::toData(QVariantList{1, 2}), true},
        {"a readable record", other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.path() + "/CurrentJobs.plist";
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.before);
        f.close();

        const QVariantMap entry{{"profileName", "alice"}, {"operationType", 0}};
        ASSERT_TRUE(cx::core::RunningJobsRecord::updateCoreOperationJob(path, "ann", entry, true));
        const QVariantMap now = cx::core::RunningJobsRecord::read(path);
        EXPECT_EQ(now.value("CoreOperations").toMap().value("ann").toList(), QVariantList{entry});

        const QStringList aside = QDir(dir.path()).entryList({"CurrentJobs.plist.unreadable-*"}, QDir::Files);
        if (c.keptAside) {
            ASSERT_EQ(aside.size(), 1);
            EXPECT_EQ(readAll(dir.path() + "/" + aside.first()), c.before);
        } else {
            EXPECT_TRUE(aside.isEmpty());
            EXPECT_EQ(now.value("DaemonJobs").toMap().value("bert").toMap().value("Backup").toString(), "bob");
        }
    }
}
