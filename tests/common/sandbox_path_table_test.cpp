#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/SandboxPathTable.h"
#include "common/platform/Plist.h"
#include "support/TestPaths.h"

TEST(SandboxPathTableTest, AbsoluteValuesMoveUnderTheRootAndOverridesWin) {
    const QVariantMap shipped = {
        {"TCPPortFile", "/run/caldrix/TCPPort.plist"},
        {"RootUserFolder", "/var/lib/caldrix/%@"},
        {"BackupsetPath", "%@/.local/share/caldrix/%@/Backupset.plist"},
        {"ApplicationSupportFolderPath", ".local/share/caldrix"},
        {"ApplicationName", "Caldrix"},
        {"ExecuterPathZeb", "/usr/lib/caldrix/cx-transfer-utility"},
        {"Count", 3},
    };
    const QVariantMap t = cx::sandboxPathTable(shipped, "/tmp/box/", {{"ExecuterPathZeb", "/build/bin/util"},
                                                                      {"Extra", "/x"}});
    EXPECT_EQ(t.value("TCPPortFile").toString(), "/tmp/box/run/caldrix/TCPPort.plist");
    EXPECT_EQ(t.value("RootUserFolder").toString(), "/tmp/box/var/lib/caldrix/%@");
    // Home templates, relative values and fixed texts are left alone.
    EXPECT_EQ(t.value("BackupsetPath").toString(), "%@/.local/share/caldrix/%@/Backupset.plist");
    EXPECT_EQ(t.value("ApplicationSupportFolderPath").toString(), ".local/share/caldrix");
    EXPECT_EQ(t.value("ApplicationName").toString(), "Caldrix");
    EXPECT_EQ(t.value("Count").toInt(), 3);
    // Overrides are taken as given, not prefixed.
    EXPECT_EQ(t.value("ExecuterPathZeb").toString(), "/build/bin/util");
    EXPECT_EQ(t.value("Extra").toString(), "/x");
    EXPECT_EQ(t.size(), shipped.size() + 1);
}

TEST(SandboxPathTableTest, WritesTheShippedTableIntoTheSandbox) {
    const QString shipped = cx::test::sourceDir() + "/resources/CaldrixDaemon/Localizable.plist";
    ASSERT_TRUE(QFile::exists(shipped)) << "CALDRIX_SOURCE_DIR must name the source tree";
    QTemporaryDir box;
    const QString out = box.filePath("res");
    ASSERT_TRUE(cx::writeSandboxPathTable(shipped, box.path(), out, {{"ApplicationName", "Sandboxed"}}));

    bool ok = false;
    const QVariantMap original = cx::platform::Plist::readDictionary(shipped, &ok);
    ASSERT_TRUE(ok);
    const QVariantMap written = cx::platform::Plist::readDictionary(out + "/Localizable.plist", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(written.keys(), original.keys());
    for (auto it = original.constBegin(); it != original.constEnd(); ++it) {
        const QString v = it.value().toString();
        const QString w = written.value(it.key()).toString();
        if (it.key() == "ApplicationName")
            EXPECT_EQ(w, "Sandboxed");
        else if (v.startsWith('/'))
            EXPECT_EQ(w, box.path() + v) << it.key().toStdString();
        else
            EXPECT_EQ(w, v) << it.key().toStdString();
    }
    // Nothing of the machine's own layout is left in the sandboxed table.
    for (const auto& v : written)
        for (const char* real : {"/var/", "/run/", "/usr/"})
            EXPECT_FALSE(v.toString().startsWith(real)) << v.toString().toStdString();
}

TEST(SandboxPathTableTest, UnreadableShippedTableIsReported) {
    QTemporaryDir box;
    EXPECT_FALSE(cx::writeSandboxPathTable(box.filePath("missing.plist"), box.path(), box.filePath("res")));
    QFile bad(box.filePath("bad.plist"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a plist");
    bad.close();
    EXPECT_FALSE(cx::writeSandboxPathTable(bad.fileName(), box.path(), box.filePath("res")));
    EXPECT_FALSE(QFile::exists(box.filePath("res/Localizable.plist")));
}
