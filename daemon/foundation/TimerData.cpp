#include "daemon/foundation/TimerData.h"

#include <QCoreApplication>
#include <QVariantMap>

#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "daemon/foundation/FoundationValues.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace {

void stopOnMainThread(QPointer<QTimer> timer) {
    if (!timer) return;
    auto stop = [timer] {
        if (timer) {
            timer->stop();
            timer->deleteLater();
        }
    };
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, stop, Qt::QueuedConnection);
    else
        stop();
}

}  // namespace

TimerData::~TimerData() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopOnMainThread(startBackupTimer_);
}

QTimer* TimerData::startBackupTimer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return startBackupTimer_.data();
}

void TimerData::setStartBackupTimer(QTimer* timer) {
    std::lock_guard<std::mutex> lock(mutex_);
    startBackupTimer_ = timer;
}

QString TimerData::username() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return username_;
}

void TimerData::setUsername(const QString& v) {
    std::lock_guard<std::mutex> lock(mutex_);
    username_ = v;
}

bool TimerData::hasValidTimer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return startBackupTimer_ && startBackupTimer_->isActive();
}

void TimerData::InvalidateTimerData() {
    QPointer<QTimer> timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timer = startBackupTimer_;
        startBackupTimer_.clear();
    }
    stopOnMainThread(timer);
}

void TimerData::checkForTimerDetails(const QString& consoleUser) {
    QString path;
    if (mainController_) {
        path = mainController_->pathForApplicationFileConsoleUser(1, consoleUser);
    } else {
        // Same file as the controller's id 1: the settings file in that user's home.
        const QString home = cx::platform::UserDatabase::homeDirectory(consoleUser);
        if (!home.isEmpty()) path = TvLocalizedString("ApplicationUserDefault").replace("%@", home);
    }
    const QVariantMap settings = path.isEmpty() ? QVariantMap() : cx::platform::Plist::readDictionary(path);
    const QVariantMap entry = settings.value(username()).toMap();
    isTimerEnabled_ = cx::foundation::boolValue(entry.value("StartBackupTimer"));
    if (!entry.contains("StartBackupTimerTextFieldValue"))
        timerCount_ = 1;
    else if (isTimerEnabled_ && !hasValidTimer())
        timerCount_ = cx::foundation::integerValue(entry.value("StartBackupTimerTextFieldValue"));
}
