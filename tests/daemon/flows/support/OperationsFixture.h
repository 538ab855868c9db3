#pragma once
// A machine for core-operation tests: fake users and path table (the shared
// sandbox, used in-process), the stand-in utility installed where the path
// table names it with its own server state, an account, a backup set of small
// files, a recording message sink, and a file creator that writes numbered lists.
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/platform/Clock.h"
#include "daemon/operations/CaldrixCoreOperationManager.h"
#include "daemon/operations/CaldrixCoreOperationServices.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"
#include "support/Sandbox.h"

namespace cx::test {

// Real time, shortened waits.
class FastClock : public cx::platform::Clock {
public:
    explicit FastClock(qint64 divisor) : divisor_(divisor) {}
    qint64 scaledMs(qint64 ms) const override { return ms / divisor_; }

private:
    qint64 divisor_;
};

// Records every message with the recipients it was meant for.
class RecordingSender : public CaldrixOperationMessageSender {
public:
    struct Sent {
        QJsonObject message;
        bool toMonitors = false;
    };
    void sendToApplications(const QJsonObject& m, const QString& user) override;
    void sendToMonitors(const QJsonObject& m, const QString& user) override;
    QList<Sent> all() const;
    // Application messages of one progress type.
    QList<QJsonObject> ofType(int progressType) const;
    QList<int> progressTypes() const;
    bool waitForType(int progressType, int count = 1, int timeoutMs = 60000) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    QList<Sent> sent_;
};

// Writes the given lists as File_0, File_1, ... into the operation folder.
class NumberedListCreator : public CaldrixOperationProcessesFilesCreator {
public:
    NumberedListCreator(QList<QStringList> lists, int delayMs = 0) : lists_(std::move(lists)), delayMs_(delayMs) {}
    ~NumberedListCreator() override;
    void startProcessFileCreation(CaldrixCoreOperationManager* manager) override;
    void stopProcessFileCreation() override;

private:
    QList<QStringList> lists_;
    int delayMs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class OperationsFixture {
public:
    static constexpr char kUser[] = "ann";
    static constexpr char kPassword[] = "Ann-S3cret-Pw";
    static constexpr char kProfile[] = "alice";

    // divisor: how much faster than real time waits run.
    explicit OperationsFixture(qint64 divisor = 50);
    ~OperationsFixture();

    bool ok() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }
    Sandbox& sandbox() { return *sandbox_; }
    QString utility() const { return utilityLink_; }
    QString stateRoot() const { return stateRoot_; }
    QString runLog() const { return runLog_; }
    // The stand-in's admin tool; true on exit 0.
    bool admin(const QStringList& args, QString* out = nullptr) const;
    // n small files under the profile's home; their absolute paths.
    QStringList makeFiles(int n, const QString& folder = QStringLiteral("Docs"));
    // Splits paths into lists of `per` paths.
    static QList<QStringList> split(const QStringList& paths, int per);
    void writeBackupSet(const QStringList& paths);
    void setUserDefault(const QString& key, const QVariant& value);
    QString operationFolder(const QString& kind = QStringLiteral("Backup")) const;
    QString currentJobsPath() const;

    // A coordinator wired to the recording sender, the fixture's credentials
    // and a numbered-list creator of `lists`.
    std::unique_ptr<CaldrixCoreOperationsCoordinator> coordinator(std::function<QList<QStringList>()> lists,
                                                                  int delayMs = 0);
    QVariantMap backupRequest(int type = 0, int detailed = 0, int startType = 0) const;
    QVariantMap restoreRequest(const QVariantMap& operationData, int type = 2, int detailed = 2) const;

    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();

private:
    std::unique_ptr<Sandbox> sandbox_;
    FastClock clock_;
    QString error_, utilityLink_, stateRoot_, runLog_;
    QByteArray oldEnv_[4];
};

}  // namespace cx::test
