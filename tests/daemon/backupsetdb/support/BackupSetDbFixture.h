#pragma once
// A controller over databases in a fresh temporary folder, with a fixed test key,
// no pauses and a captured trace.
#include "daemon/backupsetdb/DBTrace.h"
#include "daemon/backupsetdb/DataBaseController.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace cx::backupsetdb::test {

inline const QByteArray kTestKey = QByteArrayLiteral("0a1b2c3d");

class TraceCapture {
public:
    TraceCapture() {
        setTraceSink([this](TraceKind, const QString& text, bool) {
            std::lock_guard l(m);
            lines << text;
        });
    }
    // Back to discarding: tests never write the daemon's real trace files.
    ~TraceCapture() { setTraceSink([](TraceKind, const QString&, bool) {}); }
    bool contains(const QString& part) const {
        std::lock_guard l(m);
        for (const QString& s : lines)
            if (s.contains(part)) return true;
        return false;
    }
    mutable std::mutex m;
    QStringList lines;
};

class BackupSetDbTest : public ::testing::Test {
public:
    void SetUp() override {
        setTraceSink([](TraceKind, const QString&, bool) {});
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override { setTraceSink({}); }

    DataBaseControllerSettings settingsFor(int kind) {
        kindValue = kind;
        DataBaseControllerSettings s;
        s.databaseKey = kTestKey;
        s.profileHome = dir.path() + "/home";
        s.typeOfUser = [this] { return kindValue.load(); };
        s.isEnumerationInProgress = [](const QString&) { return false; };
        s.currentMPCName = [] { return QStringLiteral("TestMac"); };
        s.machineName = "TestMac";
        s.newLayoutFolder = dir.path() + "/LDB_NEW/alice";
        s.productionFolder = dir.path() + "/LDB_PROD/alice";
        s.accountDbFolder = dir.path() + "/LDB_DEDUP/alice";
        s.cachePauseMs = s.batchPauseMs = s.enumerationPauseMs = s.enumerationSlowPauseMs = 0;
        return s;
    }

    std::unique_ptr<DataBaseController> open(int kind, DataBaseControllerSettings* custom = nullptr) {
        auto c = std::make_unique<DataBaseController>("alice", "prof", custom ? *custom : settingsFor(kind));
        if (custom) kindValue = kind;
        EXPECT_TRUE(c->initializeMainDataBase(kind != kAccountProduction)) << c->lastOpenError().toStdString();
        return c;
    }

    // Checksum record as the checksum calculation hands it over.
    static QVariantMap record(const QString& path, const QString& checksum, qint64 size = 10,
                              const QString& lmd = "03-14-2024 09:26:53", const QString& status = "1") {
        return QVariantMap{{"CHECKSUM_FILENAME", path},
                           {"CHECKSUM_FILELMD", lmd},
                           {"CHECKSUM_FILESIZE", QString::number(size)},
                           {"CHECKSUM_VALUE", checksum},
                           {"CHECKSUM_FILESEEKID", "fs-" + path},
                           {"CHECKSUM_FOLDERSEEKID", "ds-1"},
                           {"CHECKSUM_FULLPATHSEEKID", "fp-" + path},
                           {"BACKUP_STATUS", status},
                           {"IS_EXCLUDED", "0"},
                           {"CONSIDERED", "0"},
                           {"CDP_CONSIDERED", "0"},
                           {"LINK_CONSIDERED", "0"}};
    }

    // Runs a read on a plain handle of a database file.
    static QStringList column(const QString& path, const QString& sql) {
        cx::sql::Database db;
        QStringList out;
        if (!db.open(path, kTestKey, false)) return {"<cannot open>"};
        auto st = db.prepare(sql);
        while (st.step()) out << st.text(0);
        return out;
    }

    QTemporaryDir dir;
    std::atomic<int> kindValue{1};
};

}  // namespace cx::backupsetdb::test
