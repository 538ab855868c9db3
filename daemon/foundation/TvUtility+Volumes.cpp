#include "daemon/foundation/TvUtility+Volumes.h"

#include <sys/stat.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>
#include <QTimer>
#include <memory>
#include <mutex>

#include "common/platform/ConsoleUser.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "common/platform/PowerSource.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/Volumes.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Files.h"

using cx::platform::DeviceBus;
using cx::platform::Volumes;

namespace {

std::mutex gDevicesMutex;
QSet<QString> gNetworkDevices;  // mounted network shares ("/" ended) and external volumes

void daemonTrace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true); }

// A path-table value, or the default when the table has no entry for the key.
QString setting(const QString& key, const QString& fallback) {
    const QString v = TvLocalizedString(key);
    return (v.isEmpty() || v == key) ? fallback : v;
}

// "%@" placeholders of a template filled in order.
QString fill(QString tmpl, const QStringList& args) {
    for (const QString& a : args) {
        const qsizetype i = tmpl.indexOf(QLatin1String("%@"));
        if (i < 0) break;
        tmpl.replace(i, 2, a);
    }
    return tmpl;
}

QString consoleHome() {
    return cx::platform::UserDatabase::homeDirectory(cx::platform::ConsoleUser::current());
}

// The stored proxy password is kept scrambled one bit to the left per UTF-16 unit.
QString unscramble(const QString& s) {
    QString out = s;
    for (QChar& c : out) c = QChar(static_cast<char16_t>(c.unicode() >> 1));
    return out;
}

// Kept out of line under its own name: Qt's headers allocate here what Qt
// Network's own worker thread later frees (tests/tsan.supp names it).
// The direct probe's GET on the calling thread alone: blocking socket calls,
// no access manager (whose worker thread would take the request over). TLS is
// verified as the access manager does it (chain and host name); the answer's
// body is whatever follows the headers, at most 1 MiB.
bool fetchBodyOnThisThread(const QString& url, QByteArray* body) {
    const QUrl u(url);
    const bool tls = u.scheme() == QLatin1String("https");
    if ((!tls && u.scheme() != QLatin1String("http")) || u.host().isEmpty()) return false;
    const quint16 port = quint16(u.port(tls ? 443 : 80));
    constexpr int kTimeoutMs = 30000;
    std::unique_ptr<QTcpSocket> socket;
    if (tls) {
        auto ssl = std::make_unique<QSslSocket>();
        ssl->setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl->connectToHostEncrypted(u.host(), port);
        if (!ssl->waitForEncrypted(kTimeoutMs)) return false;
        socket = std::move(ssl);
    } else {
        socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(u.host(), port);
        if (!socket->waitForConnected(kTimeoutMs)) return false;
    }
    const QByteArray path = u.path(QUrl::FullyEncoded).isEmpty() ? QByteArray("/") : u.path(QUrl::FullyEncoded).toUtf8();
    const QByteArray query = u.hasQuery() ? "?" + u.query(QUrl::FullyEncoded).toUtf8() : QByteArray();
    socket->write("GET " + path + query + " HTTP/1.1\r\nHost: " + u.host(QUrl::FullyEncoded).toUtf8() +
                  "\r\nConnection: close\r\nAccept: */*\r\n\r\n");
    if (!socket->waitForBytesWritten(kTimeoutMs)) return false;
    QByteArray answer;
    constexpr qsizetype kMax = 1 << 20;
    // Done at the close, or once the length the headers announce (or the last chunk) is in:
    // a server may keep the connection open.
    auto complete = [&answer] {
        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (end < 0) return false;
        const QByteArray headers = answer.left(end).toLower();
        const qsizetype at = headers.indexOf("\r\ncontent-length:");
        if (at >= 0) {
            const qsizetype eol = headers.indexOf("\r\n", at + 2);
            const qint64 length = headers.mid(at + 17, eol < 0 ? -1 : eol - at - 17).trimmed().toLongLong();
            return answer.size() - end - 4 >= length;
        }
        return headers.contains("transfer-encoding: chunked") && answer.endsWith("0\r\n\r\n");
    };
    while (answer.size() < kMax && !complete()) {
        if (socket->bytesAvailable() == 0 && !socket->waitForReadyRead(kTimeoutMs)) break;
        answer += socket->read(kMax - answer.size());
    }
    socket->abort();
    const qsizetype end = answer.indexOf("\r\n\r\n");
    if (!answer.startsWith("HTTP/") || end < 0) return false;
    if (body) *body = answer.mid(end + 4);
    return true;
}

[[gnu::noinline]] bool fetchPageBlocking(const QString& url, const QNetworkProxy* proxy, int* status, QByteArray* body) {
    QNetworkAccessManager nam;
    if (proxy) nam.setProxy(*proxy);
    QNetworkRequest req{QUrl(url)};
    req.setTransferTimeout(30000);
    QNetworkReply* reply = nam.get(req);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    if (status) *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (body) *body = reply->readAll();
    const bool ok = reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    return ok;
}

}  // namespace

namespace cx::foundation {

QString wifiDeviceDefaultAddress() { return setting(QStringLiteral("WifiDeviceDefaultAddress"), "10.10.10.254"); }
QString reachabilityPageURL() { return setting(QStringLiteral("ReachabilityPageURL"), "https://www.caldrix.com/"); }

QStringList currentNetworkDeviceList() {
    std::lock_guard lock(gDevicesMutex);
    QStringList l(gNetworkDevices.begin(), gNetworkDevices.end());
    l.sort();
    return l;
}

}  // namespace cx::foundation

namespace TvUtility {

QStringList listMountedVolumesPaths() {
    QStringList out{QStringLiteral("/")};
    for (const auto& v : Volumes::mountedVolumes()) out.append(v.mountPoint);
    return out;
}

bool isFATFileSystem(const QString& path) {
    if (!isFileExists(path)) return false;
    const auto e = Volumes::mountEntryForPath(path);
    return e && Volumes::isFatFileSystemType(e->fsType);
}

bool isVolume(const QString& path) {
    if (path.isEmpty()) return false;
    const QString p = QDir::cleanPath(path);
    for (const auto& e : Volumes::mountTable())
        if (QDir::cleanPath(e.mountPoint) == p) return Volumes::describeMount(e).isBlockDevice;
    return false;
}

bool isMountedVolumeAtPath(const QString& path) { return Volumes::isMountPoint(path); }

QStringList filterDirectoryExcludingDiskImages() {
    const auto vols = Volumes::mountedVolumes();
    QStringList out;
    for (const auto& v : vols) {
        if (v.name.isEmpty() || v.name.startsWith('.')) continue;
        if (v.isDiskImage) {
            daemonTrace(QStringLiteral("Exclude Mounted Volume: %1, Model: %2, Protocol: %3")
                            .arg(v.name, QStringLiteral("Disk Image"), QStringLiteral("Virtual Interface")));
            continue;
        }
        out.append(v.name);
    }
    return out;
}

bool writeAppleFileSystemPartionDetails() {
    QVariantList points;
    bool first = true;
    for (const auto& e : Volumes::mountTable()) {
        const auto v = Volumes::describeMount(e);
        if (!v.isBlockDevice || v.isDiskImage) continue;
        if (first) {
            first = false;
            continue;
        }
        points.append(v.mountPoint);
    }
    const QString path = TvLocalizedString(QStringLiteral("systemDiskPartitionDetails"));
    if (!QDir::isAbsolutePath(path)) return false;
    return cx::platform::Plist::writeFile(path, points, cx::platform::PlistFormat::Xml, 0644);
}

QStringList timeMachineFolders() {
    QStringList out;
    for (const QString& v : listMountedVolumesPaths()) {
        const QString f = v == QLatin1String("/") ? QStringLiteral("/Backups.backupdb") : v + "/Backups.backupdb";
        if (isDirectory(f)) out.append(f);
    }
    return out;
}

bool isTimeMachineFolderPresent() { return !timeMachineFolders().isEmpty(); }

bool isTimeMachineFolderPresentLocallyAndInBackupSet(const QStringList& backupSet) {
    const QStringList folders = timeMachineFolders();
    if (folders.isEmpty()) return false;
    for (const QString& p : backupSet) {
        if (p.contains(QLatin1String("Backups.backupdb"))) return true;
        if (folders.contains(QDir::cleanPath(p))) return true;
    }
    return false;
}

bool isTimeMachineVolume(const QString& volumePath) {
    if (volumePath.isEmpty()) return false;
    return isFileExists(volumePath + "/backup_manifest.plist") || isFileExists(volumePath + "/Backups.backupdb");
}

bool isWifiDiskForUser(const QString& user) {
    const QString console = cx::platform::ConsoleUser::current();
    const QString home = consoleHome();
    const QString plistPath = fill(TvLocalizedString(QStringLiteral("WifdUzadiPath")), {home});
    // Both files lie in the console user's home: read as that user.
    bool ok = false;
    const QVariant stored = cx::platform::readUserPlist(plistPath, console, &ok);
    if (!ok || stored.typeId() != QMetaType::QVariantMap) return false;
    QVariantMap m = stored.toMap();
    const auto destFile = cx::platform::readUserFile(fill(TvLocalizedString(QStringLiteral("DestinationDrivePath")), {home, user}), console);
    const QString dest = destFile.ok ? QString::fromUtf8(destFile.bytes).trimmed() : QString();
    const QString last = QFileInfo(QDir::cleanPath(dest)).fileName();
    const QVariant v = m.value(QStringLiteral("WifdUzadi"));
    if (v.typeId() == QMetaType::QString) {
        // Older files hold one name as text: keep the list form from now on.
        m.insert(QStringLiteral("WifdUzadi"), QVariantList{v.toString()});
        cx::platform::writeUserPlist(plistPath, console, m, 0644);
        return !last.isEmpty() && v.toString() == last;
    }
    if (v.typeId() == QMetaType::QVariantList) return !last.isEmpty() && v.toList().contains(last);
    // No recorded Wi-Fi device: the destination is an ordinary disk.
    return false;
}

bool isCaldrixWifiDiskForProfile(const QString& profile) {
    const QString home = cx::platform::UserDatabase::homeDirectory(profile);
    if (home.isEmpty()) return false;
    const auto r = cx::platform::readUserFile(fill(TvLocalizedString(QStringLiteral("WifiDeviceAddress")), {home}), profile);
    return r.ok && QString::fromUtf8(r.bytes) == cx::foundation::wifiDeviceDefaultAddress();
}

void listOfNetworkDevices() {
    QStringList shares;
    for (const auto& e : Volumes::mountTable())
        if (e.source.contains(QLatin1String("//")) || Volumes::isNetworkFileSystem(e.fsType, e.source))
            if (!e.mountPoint.isEmpty()) shares.append(QDir::cleanPath(e.mountPoint) + '/');
    if (shares.isEmpty()) return;
    std::lock_guard lock(gDevicesMutex);
    for (const QString& s : shares) gNetworkDevices.insert(s);
}

void getUsbDeviceList() {
    QStringList external;
    for (const auto& v : Volumes::mountedVolumes()) {
        if (v.isNetwork || v.isDiskImage || !v.isBlockDevice || v.name.startsWith('.')) continue;
        const bool always = v.bus == DeviceBus::Usb || v.bus == DeviceBus::Mmc;
        const bool notInternal = (v.bus == DeviceBus::Ata || v.bus == DeviceBus::Nvme || v.bus == DeviceBus::Scsi) &&
                                 !v.isInternal;
        if ((always || notInternal) && !v.mountPoint.isEmpty()) external.append(v.mountPoint);
    }
    std::lock_guard lock(gDevicesMutex);
    for (const QString& s : external) gNetworkDevices.insert(s);
}

void updateListOfNetworkDevices() {
    {
        std::lock_guard lock(gDevicesMutex);
        gNetworkDevices.clear();
    }
    listOfNetworkDevices();
    getUsbDeviceList();
}

bool IsNetworkDrive(const QString& path) {
    std::lock_guard lock(gDevicesMutex);
    for (const QString& d : gNetworkDevices)
        if (!d.isEmpty() && path.startsWith(d)) return true;
    return false;
}

QVariantMap internalBatteryPowerSource() {
    const QVariantMap m = cx::platform::PowerSource::internalBattery();
    if (m.isEmpty()) return m;
    QStringList parts;
    for (auto it = m.constBegin(); it != m.constEnd(); ++it)
        parts.append(QStringLiteral("%1 = %2").arg(it.key(), it.value().toString()));
    daemonTrace(QStringLiteral("[Test Log] internalBatteryPowerSource - {%1}").arg(parts.join(QLatin1String("; "))));
    return m;
}

bool isLaptopDevice() { return !internalBatteryPowerSource().isEmpty(); }

QVariantMap getBatteryStatusDetails() { return internalBatteryPowerSource(); }

bool deviceChargingState(const QVariantMap& batteryDescription) {
    auto* log = TvBackupProgressLogger::progressLogger();
    if (batteryDescription.isEmpty()) {
        log->logScheduleTraceflush(
            QStringLiteral("[Battery Check] deviceChargingState -> battery dict is nil, returning NO"), true);
        return false;
    }
    const QVariant state = batteryDescription.value(QStringLiteral("Power Source State"));
    log->logScheduleTraceflush(QStringLiteral("[Battery Check] deviceChargingState -> powerState: %1")
                                   .arg(state.isValid() ? state.toString() : QStringLiteral("<nil>")),
                               true);
    return state.isValid() && state.toString() != QLatin1String("Battery Power");
}

bool isActiveInternetAvailable() {
    const QString proxyPath = cx::foundation::standardizePath(TvLocalizedString(QStringLiteral("ProxySetting")));
    const QVariantMap proxy = cx::platform::Plist::readDictionary(proxyPath);
    if (proxy.value(QStringLiteral("ProxyEnable")).toInt() != 0) return isActiveInternetAvailableProxyCheck();
    QByteArray body;
    fetchBodyOnThisThread(cx::foundation::reachabilityPageURL(), &body);
    return !body.isEmpty();
}

bool isActiveInternetAvailableProxyCheck() {
    const QString proxyPath = cx::foundation::standardizePath(TvLocalizedString(QStringLiteral("ProxySetting")));
    const QVariantMap p = cx::platform::Plist::readDictionary(proxyPath);
    QNetworkProxy proxy(QNetworkProxy::DefaultProxy);
    const int mode = p.value(QStringLiteral("ProxyEnable")).toInt();
    const bool useCredentials = (mode == 1 || mode == 2) && p.value(QStringLiteral("ProxyAuthEnable")).toInt() == 1 &&
                                p.contains(QStringLiteral("ProxyPassword"));
    // The proxy host itself comes from the system's proxy configuration.
    const QList<QNetworkProxy> sys =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl(cx::foundation::reachabilityPageURL())));
    if (!sys.isEmpty()) proxy = sys.first();
    if (useCredentials) {
        proxy.setUser(p.value(QStringLiteral("ProxyUserName")).toString());
        proxy.setPassword(unscramble(p.value(QStringLiteral("ProxyPassword")).toString()));
    }
    int status = 0;
    fetchPageBlocking(cx::foundation::reachabilityPageURL(), &proxy, &status, nullptr);
    return status == 200;
}

}  // namespace TvUtility
