#include "daemon/scheduler/ThrottleAndIdle.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include "common/platform/AtomicFile.h"
#include "common/platform/Plist.h"

namespace cx::scheduler {

namespace {
bool on(const QVariant& v) {
    const QString t = v.toString().trimmed().toLower();
    return t == QLatin1String("1") || t == QLatin1String("true") || t == QLatin1String("yes");
}
}  // namespace

QVariantMap throttleSettingsFor(const QVariantMap& preferences, const QString& account) {
    const QVariant own = preferences.value(account);
    return !account.isEmpty() && own.typeId() == QMetaType::QVariantMap ? own.toMap() : preferences;
}

QString throttleKeyFor(const QVariantMap& settings, bool idle) {
    if (on(settings.value("EnableBandwidthThrottleKey")))
        return idle ? QStringLiteral("BandwidthThrottleForIdleKey") : QStringLiteral("BandwidthThrottleAutoPauseKey");
    return QStringLiteral("BandwidthThrottleKey");
}

QString OlderPathThrottle::valueFile() const {
    std::lock_guard<std::mutex> g(mutex_);
    if (account_.isEmpty()) return {};
    return host_.path(zebUser_ ? QStringLiteral("BandwidthThrottleFilePathForZeb") : QStringLiteral("SchedulerBandwidthThrottleFilePath"),
                      account_);
}

QString OlderPathThrottle::currentKey() const {
    std::lock_guard<std::mutex> g(mutex_);
    return currentKey_;
}

bool OlderPathThrottle::bandwidthThrottingValueWriteToFile() {
    if (paused_) return false;  // the paused "-1" stays
    const QString file = valueFile();
    if (file.isEmpty()) return false;
    QString account;
    {
        std::lock_guard<std::mutex> g(mutex_);
        account = account_;
    }
    const QString folder = host_.path(QStringLiteral("ScheduleBackupFolderPath"), account);
    if (!folder.isEmpty()) QDir().mkpath(folder);
    bool ok = false;
    const QVariantMap settings = throttleSettingsFor(cx::platform::Plist::readDictionary(host_.preferencesPath, &ok), account);
    if (!ok) return false;  // no settings: unchanged
    const QString key = throttleKeyFor(settings, host_.isSystemIdle && host_.isSystemIdle());
    bool numeric = false;
    const qlonglong value = settings.value(key).toString().trimmed().toLongLong(&numeric);
    if (!numeric) return false;
    const QByteArray text = QByteArray::number(value);
    QString op, user;
    {
        std::lock_guard<std::mutex> g(mutex_);
        currentKey_ = key;
        op = scheduleOpType_;
        user = currentSchedulerUser_;
    }
    QFile current(file);
    if (current.open(QIODevice::ReadOnly) && current.readAll() == text) return false;
    current.close();
    if (host_.send)
        host_.send(QJsonObject{{"type", "Progress"},
                               {"data", QJsonArray{key, QString::fromLatin1(text)}},
                               {"operation", op},
                               {"State", "BandwidthChanged"},
                               {"UserName", user}});
    QDir().mkpath(QFileInfo(file).absolutePath());
    cx::platform::writeFileAtomically(file, text, 0644);
    cx::platform::writeFileAtomically(QFileInfo(file).absolutePath() + QStringLiteral("/CxThrottleB.txt"), text, 0644);
    return true;
}

void OlderPathThrottle::setPauseState(bool paused) {
    QString user;
    {
        std::lock_guard<std::mutex> g(mutex_);
        user = currentSchedulerUser_;
    }
    if (user.isEmpty()) return;
    const QString file = host_.path(QStringLiteral("BandwidthThrottleFilePathForZeb"), user);
    if (file.isEmpty()) return;
    QDir().mkpath(QFileInfo(file).absolutePath());
    cx::platform::writeFileAtomically(QFileInfo(file).absolutePath() + QStringLiteral("/pause.txt"), paused ? "1" : "0", 0644);
}

void IdleState::poll() {
    const auto idle = source_ ? source_() : std::nullopt;
    if (!idle) return;
    if (*idle) timerBeginsIdling();
    else timerFinishedIdling();
}

void IdleState::timerBeginsIdling() {
    std::lock_guard<std::mutex> g(mutex_);
    const bool was = idle_.exchange(true);
    if (!marker_.isEmpty()) {
        QDir().mkpath(QFileInfo(marker_).absolutePath());
        if (!QFileInfo::exists(marker_)) cx::platform::writeFileAtomically(marker_, QByteArray(), 0644);
    }
    if (!was && changed_) changed_(true);
}

void IdleState::timerFinishedIdling() {
    std::lock_guard<std::mutex> g(mutex_);
    const bool was = idle_.exchange(false);
    if (!marker_.isEmpty()) QFile::remove(marker_);
    if (was && changed_) changed_(false);
}

std::optional<bool> logindIdleHint() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusInterface manager(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), bus);
    if (!manager.isValid()) return std::nullopt;
    const QVariant hint = manager.property("IdleHint");
    if (!hint.isValid()) return std::nullopt;
    return hint.toBool();
}

}  // namespace cx::scheduler
