#include "daemon/localdb/ZebFolderSizeController.h"

#include <QVariant>

#include "common/platform/NotificationCenter.h"
#include "daemon/localdb/LocalCxDatabaseWrapper.h"

namespace cx::localdb {

namespace {

// Keeps the first answer of a query; a failing open may report twice.
struct FirstAnswer : LocalQueryDelegate {
    void queryFinishedWithOutput(const QVariant& o) override {
        if (!answered) output = o.toMap(), answered = true;
    }
    void queryFailedWithError(const QString& e) override {
        if (!answered) error = e.isEmpty() ? QStringLiteral("LDB cannot be accessed") : e, answered = true;
    }
    bool answered = false;
    QVariantMap output;
    QString error;
};

}  // namespace

ZebFolderSizeController::~ZebFolderSizeController() { waitForAnswer(); }

void ZebFolderSizeController::waitForAnswer() {
    std::thread t;
    {
        std::lock_guard lock(mutex_);
        t = std::move(thread_);
    }
    if (t.joinable()) t.join();
}

bool ZebFolderSizeController::startLocalFolderSizeCalculation(const QString& dbFolder, const QString& dbName) {
    std::lock_guard lock(mutex_);
    if (running_) return false;
    if (thread_.joinable()) thread_.join();  // the previous query has answered
    running_ = true;
    thread_ = std::thread([this, dbFolder, dbName] { run(dbFolder, dbName); });
    return true;
}

void ZebFolderSizeController::run(QString dbFolder, QString dbName) {
    LocalCxDatabaseWrapper db;
    db.setIsDedupServer(isDedupServerForUserName && isDedupServerForUserName(userName_));
    auto answer = std::make_shared<FirstAnswer>();
    db.setDelegate(answer);
    QString why;
    if (!db.initializeDatabaseAtPathmainDBNamelistingCGIerror(dbFolder, dbName, true, &why))
        answer->queryFailedWithError(why);
    else
        db.getProperties({{"pathForInfo", mFilePath_}, {"isFolder", false}});
    db.closeDatabase();
    if (delegate_) {
        if (answer->answered && answer->error.isEmpty() &&
            answer->output.value(QStringLiteral("Status")).toString() == QLatin1String("Success"))
            delegate_->FolderSizeCalculationDidFinishSuccessfullywithOutput(this, answer->output);
        else
            delegate_->FolderSizeCalculationDidFailWithError(
                !answer->error.isEmpty() ? answer->error
                                         : answer->output.value(QStringLiteral("ErrorMssg"),
                                                                QStringLiteral("The folder size could not be read"))
                                               .toString(),
                this);
    }
    cx::platform::NotificationCenter::defaultCenter().postNotification(QStringLiteral("FolderSizeStatusUpdated"));
    std::lock_guard lock(mutex_);
    running_ = false;
}

}  // namespace cx::localdb
