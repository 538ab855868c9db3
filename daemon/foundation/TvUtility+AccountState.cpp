#include "daemon/foundation/TvUtility+AccountState.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSysInfo>
#include <QTime>
#include <QVariantList>
#include <QVariantMap>

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include "common/SafeNames.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "common/platform/SecretStore.h"
#include "common/platform/UserDatabase.h"
#include "daemon/foundation/FoundationValues.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/ProtectedStorage.h"
#include "daemon/foundation/StringExtensions.h"
#include "common/TransportEncoding.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

using cx::platform::Plist;

namespace TvUtility {

namespace {

std::mutex gServicesMutex;
AccountStateServices gServices;
std::atomic<int> gUserType{0};

AccountStateServices services() {
    std::lock_guard<std::mutex> lock(gServicesMutex);
    return gServices;
}

QString localized(const QString& text) { return loadLanguageString(text); }
QString machineId() { return TvUtility::machineID(); }
QString remoteMachineId() { return TvUtility::machineIDForRemoteMange(); }
QString consoleUserName() { return TvUtility::getConsoleUserName(); }

QString homeOf(const QString& user) {
    if (!cx::isSafePathComponent(user)) return QString();
    return cx::platform::UserDatabase::homeDirectory(user);
}

// The path of a key filled with the arguments; "" when a name argument could
// leave its folder. Home folders (absolute paths) are passed as homes.
QString keyPath(const QString& key, const QStringList& names, const QString& home = QString(),
                bool standardize = true) {
    for (const QString& n : names)
        if (!cx::isSafePathComponent(n)) return QString();
    QStringList args;
    if (!home.isNull()) {
        if (home.isEmpty()) return QString();
        args << home;
    }
    args << names;
    const QString tmpl = TvLocalizedString(key);
    if (tmpl.isEmpty()) return QString();
    return standardize ? cx::PathRules::fillStandardized(tmpl, args) : cx::PathRules::fill(tmpl, args);
}

bool fileExists(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

// A plist in a user's home: read as that user ("" the daemon's own home), never
// through a link, a pipe or a device, and at most 16 MiB.
QVariantMap userDict(const QString& path, const QString& user, bool* ok = nullptr) {
    bool parsed = false;
    const QVariant v = path.isEmpty() ? QVariant() : cx::platform::readUserPlist(path, user, &parsed);
    const bool isMap = parsed && v.typeId() == QMetaType::QVariantMap;
    if (ok) *ok = isMap;
    return isMap ? v.toMap() : QVariantMap();
}

QVariantMap dict(const QString& path, bool* ok = nullptr) {
    if (path.isEmpty()) {
        if (ok) *ok = false;
        return {};
    }
    bool parsed = false;
    const QVariant v = Plist::readFile(path, &parsed);
    const bool isMap = parsed && v.typeId() == QMetaType::QVariantMap;
    if (ok) *ok = isMap;
    return isMap ? v.toMap() : QVariantMap();
}

bool textIsOne(const QVariant& v) {
    return cx::foundation::isText(v) && v.toString() == QLatin1String("1");
}

QString loginDetailsPath(const QString& home, const QString& user) {
    return keyPath(QStringLiteral("LoginDetailsFilePath"), {user}, home);
}

void dedupTrace(const QString& text) {
    TvBackupProgressLogger::progressLogger()->logDedupTraceflush(text, true);
}

void daemonTrace(const QString& text) {
    TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true);
}

// --- trust archive ---

QString trustFilePath(const QString& user, const QString& fileName) {
    return keyPath(QStringLiteral("macInfoPath"), {user, fileName});
}

QString trustPassword(const QString& user) {
    const auto secret = cx::foundation::protectedstorage::trustArchiveSecret();
    if (!secret) return QString();
    return cx::transport::encodePerRequirement(user) + *secret;
}


// Traditional zip encryption ("ZipCrypto"). The system's zip library cannot
// decrypt and its encryption does not interoperate, so entries are enciphered
// and deciphered here and handed to it raw.
class ZipCipher {
public:
    explicit ZipCipher(const QByteArray& password) {
        for (char c : password) update(static_cast<unsigned char>(c));
    }
    unsigned char encrypt(unsigned char p) {
        const unsigned char c = p ^ streamByte();
        update(p);
        return c;
    }
    unsigned char decrypt(unsigned char c) {
        const unsigned char p = c ^ streamByte();
        update(p);
        return p;
    }

private:
    static uint32_t crcByte(uint32_t crc, unsigned char c) {
        return uint32_t(get_crc_table()[(crc ^ c) & 0xff]) ^ (crc >> 8);
    }
    void update(unsigned char c) {
        k0 = crcByte(k0, c);
        k1 = (k1 + (k0 & 0xff)) * 134775813u + 1;
        k2 = crcByte(k2, static_cast<unsigned char>(k1 >> 24));
    }
    unsigned char streamByte() const {
        const uint32_t t = (k2 | 2) & 0xffff;
        return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
    }
    uint32_t k0 = 0x12345678u, k1 = 0x23456789u, k2 = 0x34567890u;
};

// Raw deflate of the content behind the 12-byte encryption header, enciphered.
std::optional<QByteArray> encryptZipEntry(const QByteArray& content, const QByteArray& password, uLong crc) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    QByteArray packed(qsizetype(deflateBound(&zs, uLong(content.size()))) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.constData()));
    zs.avail_in = uInt(content.size());
    zs.next_out = reinterpret_cast<Bytef*>(packed.data());
    zs.avail_out = uInt(packed.size());
    const int rc = deflate(&zs, Z_FINISH);
    packed.truncate(qsizetype(zs.total_out));
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    QByteArray header = cx::platform::randomBytes(10);
    if (header.size() != 10) return std::nullopt;
    header.append(char((crc >> 16) & 0xff));
    header.append(char((crc >> 24) & 0xff));
    ZipCipher cipher(password);
    QByteArray out = header + packed;
    for (qsizetype i = 0; i < out.size(); ++i) out[i] = char(cipher.encrypt(static_cast<unsigned char>(out[i])));
    return out;
}

// The inflated entry, or nullopt when the password check or the CRC fails.
std::optional<QByteArray> decryptZipEntry(const QByteArray& raw, const QByteArray& password, uLong expectedCrc,
                                          bool checkByteFromTime, uLong dosTime, int method) {
    if (raw.size() < 12) return std::nullopt;
    ZipCipher cipher(password);
    QByteArray plain(raw.size(), '\0');
    for (qsizetype i = 0; i < raw.size(); ++i) {
        plain[i] = char(cipher.decrypt(static_cast<unsigned char>(raw[i])));
    }
    const unsigned char check = static_cast<unsigned char>(plain[11]);
    const unsigned char wanted = checkByteFromTime ? static_cast<unsigned char>((dosTime >> 8) & 0xff)
                                                   : static_cast<unsigned char>((expectedCrc >> 24) & 0xff);
    if (check != wanted) return std::nullopt;
    QByteArray body = plain.mid(12), out;
    if (method == 0) {
        out = body;
    } else if (method == Z_DEFLATED) {
        z_stream zs{};
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return std::nullopt;
        zs.next_in = reinterpret_cast<Bytef*>(body.data());
        zs.avail_in = uInt(body.size());
        char buf[4096];
        int rc = Z_OK;
        while (rc == Z_OK) {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            rc = inflate(&zs, Z_NO_FLUSH);
            out.append(buf, qsizetype(sizeof buf - zs.avail_out));
            if (out.size() > 4096) break;
        }
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (crc32(0, reinterpret_cast<const Bytef*>(out.constData()), uInt(out.size())) != expectedCrc) return std::nullopt;
    return out;
}

}  // namespace

namespace {
std::mutex gCancelledMutex;
std::function<void(const QString&, const QString&)> gCancelled;
}  // namespace

void setAccountCancelledHandler(std::function<void(const QString&, const QString&)> handler) {
    std::lock_guard<std::mutex> lock(gCancelledMutex);
    gCancelled = std::move(handler);
}

void setAccountStateServices(AccountStateServices s) {
    std::lock_guard<std::mutex> lock(gServicesMutex);
    gServices = std::move(s);
}

bool isThinClient() { return false; }

bool shouldRetainLogs() {
    return textIsOne(dict(TvLocalizedString("RetainDetailsFile")).value("ShouldRetainLogs"));
}

bool shouldRetainCoreOperationFiles() {
    return textIsOne(dict(TvLocalizedString("RetainDetailsFile")).value("ShouldRetainCoreOperationFiles"));
}

bool shouldDisableThumbnailBackup() {
    return cx::foundation::integerValue(dict(TvLocalizedString("RunCLUCommand")).value("shouldDisableThumb")) != 0;
}

bool isCleanInstallation() {
    return !fileExists(TvLocalizedString("updateDate"));
}

bool optimizeCpuDefaultValue() {
    return TvUtility::systemArchitecture() == QLatin1String("x86_64");
}

bool is24HourTimeFormatEnabled() {
    const QLocale locale = QLocale::system();
    const QString text = locale.toString(cx::platform::Clock::instance().now().time(), QLocale::ShortFormat);
    const QString am = locale.amText(), pm = locale.pmText();
    return !(!am.isEmpty() && text.contains(am)) && !(!pm.isEmpty() && text.contains(pm));
}

bool is24HourFormatEnabledRoot() {
    const QString home = homeOf(consoleUserName());
    if (home.isEmpty()) return false;
    // The console user's own settings hold the forced 24-hour switch.
    const QVariant v = userDict(keyPath(QStringLiteral("ApplicationUserDefault"), {}, home), consoleUserName()).value("AppleICUForce24HourTime");
    const QString text = v.typeId() == QMetaType::Bool ? QString(v.toBool() ? "1" : "0") : v.toString();
    return text.trimmed() == QLatin1String("1");
}

bool shouldIgnorePermissionErrorforProfile(const QString& user, const QString& profile) {
    const QString home = homeOf(profile);
    if (home.isEmpty() || !cx::isSafePathComponent(user)) return true;
    const QString path = cx::PathRules::standardize(
        QStringLiteral("%1/%2/appDefaultSettings.plist").arg(home, TvLocalizedString("ApplicationSupportFolderPath")));
    const QVariantMap all = userDict(path, profile);
    if (!all.contains(user)) return true;
    return cx::foundation::boolValue(all.value(user).toMap().value("IgnorePermissionError"));
}

bool shouldFollowPollingFlowForUserforProfile(const QString& user, const QString& profile) {
    const QVariantMap d = userDict(loginDetailsPath(homeOf(profile), user), profile);
    return d.value("remote_manage_websock_server").toString() != QLatin1String("yes");
}

bool isRealDedupUserprofile(const QString& user, const QString& profile) {
    return cx::foundation::boolValue(userDict(loginDetailsPath(homeOf(profile), user), profile).value("dedup_enabled"));
}

bool isUserWithMaxDBSize(const QString& user) {
    bool ok = false;
    const QVariantMap d = userDict(loginDetailsPath(homeOf(consoleUserName()), user.toLower()), consoleUserName(), &ok);
    if (!ok) return false;
    return cx::foundation::integerValue(d.value("AccountDBSize")) > 1073741823LL;
}

QString modifyTarvexUserName(const QString& user) { return user.toLower(); }

QString getServername1(const QString& webServer) {
    const QString pairs = TvLocalizedString("LegacyServerNameMap");
    for (const QString& pair : pairs.split(',', Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf('=');
        if (eq > 0 && pair.left(eq).trimmed() == webServer) return pair.mid(eq + 1).trimmed();
    }
    return QString();
}

QString getZebSrvPort(const QString& macUser) {
    const QString home = homeOf(macUser);
    const QVariant v =
        home.isEmpty() ? QVariant() : userDict(keyPath(QStringLiteral("LastUserLoginDetailsFilePath"), {}, home), macUser).value("zebsrvrport");
    return v.isValid() && !v.toString().isEmpty() ? v.toString() : QStringLiteral("443");
}

QString getZebSrvPort() {
    const QVariant v = userDict(keyPath(QStringLiteral("LastUserLoginDetailsFilePath"), {}, QDir::homePath()), QString()).value("zebsrvrport");
    return v.isValid() && !v.toString().isEmpty() ? v.toString() : QStringLiteral("443");
}

void setUserTypeWithDedupServerState(bool dedupServer) { gUserType = dedupServer ? 2 : 0; }
bool isDedupServer() { return gUserType == 2; }
int isDedupUser() { return gUserType; }

QString getFileIndexForDedupUser(const QString& user) {
    const QString path = keyPath(QStringLiteral("FileIndexPathForDedupUser"), {user}, homeOf(consoleUserName()));
    if (path.isEmpty()) return QString();
    bool ok = false;
    const QVariantMap d = userDict(path, consoleUserName(), &ok);
    if (!ok) {
        cx::platform::writeUserPlist(path, consoleUserName(),
                                     QVariantMap{{"FILE_INDEX_FOR_DEDUP_USER", QStringLiteral("0")}}, 0644);
        return QStringLiteral("0");
    }
    const QVariant v = d.value("FILE_INDEX_FOR_DEDUP_USER");
    return v.isValid() ? v.toString() : QString();
}

void setFileIndexForDedupUserwithIndex(const QString& user, const QString& index) {
    const QString path = keyPath(QStringLiteral("FileIndexPathForDedupUser"), {user}, homeOf(consoleUserName()));
    if (path.isEmpty()) return;
    QVariantMap d = userDict(path, consoleUserName());
    d.insert("FILE_INDEX_FOR_DEDUP_USER", index);
    cx::platform::writeUserPlist(path, consoleUserName(), d, 0644);
}

void updateTrustInfoForUserwithValue(const QString& user, int value) {
    const QString mid = machineId();
    if (user.isEmpty() || mid.isEmpty()) return;
    const QString archivePath = trustFilePath(user, QStringLiteral("%1_sec").arg(user));
    const QString password = trustPassword(user);
    if (archivePath.isEmpty() || password.isEmpty()) return;
    const QByteArray entryName = (cx::transport::encodePerRequirement(mid) + QStringLiteral(".txt")).toUtf8();
    const QByteArray content = cx::transport::encodePerRequirement(QString::number(value)).toUtf8();
    const QString folder = QFileInfo(archivePath).absolutePath();
    if (!QDir().mkpath(folder)) return;

    // The state goes into the archive from memory; the archive is built in a
    // private scratch file beside its final name.
    QByteArray tmp = QFile::encodeName(archivePath) + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    ::close(fd);
    bool ok = false;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(content.constData()), uInt(content.size()));
    const auto raw = encryptZipEntry(content, password.toUtf8(), crc);
    zipFile zf = raw ? zipOpen64(tmp.constData(), APPEND_STATUS_CREATE) : nullptr;
    if (zf) {
        zip_fileinfo info{};
        // Raw entry with the "encrypted" flag: the bytes are enciphered above.
        ok = zipOpenNewFileInZip4_64(zf, entryName.constData(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                     Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr,
                                     0, 0, 1, 0) == ZIP_OK;
        ok = ok && zipWriteInFileInZip(zf, raw->constData(), unsigned(raw->size())) == ZIP_OK;
        ok = (zipCloseFileInZipRaw64(zf, ZPOS64_T(content.size()), crc) == ZIP_OK) && ok;
        ok = (zipClose(zf, nullptr) == ZIP_OK) && ok;
    }
    // The finished archive replaces the old one durably, root-only.
    QByteArray archive;
    if (ok) {
        QFile built(QFile::decodeName(tmp));
        ok = built.open(QIODevice::ReadOnly);
        if (ok) archive = built.readAll();
    }
    ::unlink(tmp.constData());
    ok = ok && cx::platform::writeFileAtomically(archivePath, archive, 0600);
    if (!ok) {
        daemonTrace(QStringLiteral("Trust info could not be written for user %1").arg(user));
    }
}

bool readTrustInfoForUser(const QString& user) {
    const QString mid = machineId();
    if (user.isEmpty() || mid.isEmpty()) return false;
    const QString archivePath = trustFilePath(user, QStringLiteral("%1_sec").arg(user));
    if (archivePath.isEmpty() || !fileExists(archivePath)) return false;
    const QString password = trustPassword(user);
    if (password.isEmpty()) return false;
    unzFile uf = unzOpen64(QFile::encodeName(archivePath).constData());
    if (!uf) return false;
    // Read the one entry straight into memory: nothing is extracted to disk,
    // so entry names cannot place files anywhere.
    const QByteArray entryName = (cx::transport::encodePerRequirement(mid) + QStringLiteral(".txt")).toUtf8();
    std::optional<QByteArray> content;
    unz_file_info64 info{};
    int method = 0, level = 0;
    if (unzLocateFile(uf, entryName.constData(), 1) == UNZ_OK &&
        unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK && (info.flag & 1) &&
        info.compressed_size <= 4096 && unzOpenCurrentFile2(uf, &method, &level, 1) == UNZ_OK) {
        QByteArray raw(qsizetype(info.compressed_size), '\0');
        const int n = unzReadCurrentFile(uf, raw.data(), unsigned(raw.size()));
        unzCloseCurrentFile(uf);
        if (n == raw.size())
            content = decryptZipEntry(raw, password.toUtf8(), info.crc, (info.flag & 8) != 0, info.dosDate, method);
    }
    unzClose(uf);
    const bool ok = content.has_value();
    const QByteArray text = content.value_or(QByteArray());
    return ok && cx::transport::decodePerRequirement(QString::fromUtf8(text)) == QLatin1String("1");
}

bool isMachineDeletedForUserandProfile(const QString& user, const QString& profile) {
    const QString path = keyPath(QStringLiteral("RemoteManageInfoPath"), {}, homeOf(profile));
    if (path.isEmpty()) return false;
    const QVariantList list = cx::platform::readUserPlist(path, profile).toList();
    const QString mid = remoteMachineId();
    for (const QVariant& e : list) {
        const QVariantMap m = e.toMap();
        if (m.value("cname").toString() == user && m.value("pname").toString() == profile &&
            m.value("mid").toString() == mid)
            return true;
    }
    return false;
}

void removeMachineDeleteEntryForUserandProfile(const QString& user, const QString& profile) {
    const QString path = keyPath(QStringLiteral("RemoteManageInfoPath"), {}, homeOf(profile));
    if (path.isEmpty()) return;
    bool ok = false;
    const QVariant root = cx::platform::readUserPlist(path, profile, &ok);
    if (!ok || root.typeId() != QMetaType::QVariantList) return;
    QVariantList list = root.toList();
    const QString mid = remoteMachineId();
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QVariantMap m = list.at(i).toMap();
        if (m.value("cname").toString() == user && m.value("pname").toString() == profile &&
            m.value("mid").toString() == mid) {
            list.removeAt(i);
            cx::platform::writeUserPlist(path, profile, list, 0644);
            return;
        }
    }
}

static bool downloadedDB(const QString& user, const QString& markerKey, const QString& fileFormat) {
    const QString marker = keyPath(markerKey, {user});
    const QString folder = keyPath(QStringLiteral("LDB_NEW_DEDUP"), {user}, QString(), false);
    if (marker.isEmpty() || folder.isEmpty()) return false;
    return !fileExists(marker) && fileExists(folder + fileFormat.arg(user));
}

bool isAccountDBDownloadedForUser(const QString& user) {
    return downloadedDB(user, QStringLiteral("AccountDBTempTextFile"), QStringLiteral("%1_account.tv"));
}

bool isRepoDBDownloadedForUser(const QString& user) {
    return downloadedDB(user, QStringLiteral("RepoDBTempTextFile"), QStringLiteral("%1_repo.tv"));
}

long long getLastCalledLoginScriptTime(const QString& user) {
    bool ok = false;
    const QVariantMap d = dict(keyPath(QStringLiteral("ScriptCallTime"), {user}), &ok);
    if (!ok) return 0;
    const QDateTime last = d.value("lastTimeScriptCalled").toDateTime();
    if (!last.isValid()) return 0;
    return last.secsTo(cx::platform::Clock::instance().now());
}

bool shouldCallLoginScripttimeInterval(const QString& user, long long seconds) {
    bool ok = false;
    dict(keyPath(QStringLiteral("ScriptCallTime"), {user}), &ok);
    if (!ok) return true;
    return getLastCalledLoginScriptTime(user) >= seconds;
}

void updateScriptLoginTime(const QString& user) {
    const QString path = keyPath(QStringLiteral("ScriptCallTime"), {user});
    if (path.isEmpty()) return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    Plist::writeFile(path, QVariantMap{{"lastTimeScriptCalled", cx::platform::Clock::instance().now()}},
                     cx::platform::PlistFormat::Xml, 0644);
}

void deleteScriptLoginTimePlist(const QString& user) {
    const QString path = keyPath(QStringLiteral("ScriptCallTime"), {user});
    if (!path.isEmpty()) QFile::remove(path);
}

QString getUserInfoAccountStatus(const QString& user) {
    const QVariant v = dict(keyPath(QStringLiteral("UserInfoPath"), {user})).value("accstat");
    return v.isValid() ? v.toString() : QString();
}

QString getLoginScriptUserInfoErrorwithProfileNamewithDaemonControllerwithIsFromSchedulerCallwithBackupTypewithScriptCalled(
    const QString& user, const QString& profile, AccountCancelledReceiver* controller, bool fromScheduler,
    const QString& backupType, bool scriptCalled) {
    const QString status = getUserInfoAccountStatus(user);
    const QString b = localized(QStringLiteral("Unable to continue the %@ operation.")).replace("%@", backupType);
    auto reason = [&](const char* text) { return localized(QString::fromUtf8(text)).replace("%@", b); };
    if (status == "C") {
        const QString message = reason("%@\nReason: Account has been cancelled.");
        if (controller) {
            controller->sendIPCForAccountCancelledLoginScriptDelegateandProfile(user, profile);
        } else {
            std::function<void(const QString&, const QString&)> cancelled;
            {
                std::lock_guard<std::mutex> lock(gCancelledMutex);
                cancelled = gCancelled;
            }
            if (cancelled) cancelled(user, profile);
        }
        return message;
    }
    if (status == "E") return reason("%@\nReason: Account has been expired.");
    if (status == "M") return reason("%@\nReason: Account is under maintenance.");
    if (status == "P") return reason("%@\nReason: Username or password mismatch.");
    if (status == "B") return reason("%@\nReason: Account has been blocked.");
    if (backupType.contains(QLatin1String("Local backup"), Qt::CaseInsensitive)) return QString();
    if (!scriptCalled) return QString();
    if (backupType.contains(QLatin1String("Express backup"), Qt::CaseInsensitive)) return QString();
    const QString possible = localized(QStringLiteral(
        "Possible reasons: \n1. Ensure that you do not have an intermittent Internet connection. \n2. Check if you "
        "have granted the necessary privileges on local firewall settings for it to run correctly."));
    if (!fromScheduler) return possible;
    return localized(QStringLiteral("The scheduled backup has failed.\n%@")).replace("%@", possible);
}

bool checkCDPEnabledwithProfileNameisFromTimer(const QString& user, const QString& profile, bool fromTimer) {
    bool ok = false;
    const QVariantMap d = dict(keyPath(QStringLiteral("CDPFilePath"), {user}), &ok);
    if (!ok || !textIsOne(d.value("Enabled")) || d.value("Username").toString() != user) return false;
    dedupTrace(QStringLiteral("CDP_> 1. CDP_ENABLED_IN_SETTINGS = [1]"));
    const long long f = cx::foundation::integerValue(d.value("Frequency"));
    if (fromTimer && f == 1) {
        dedupTrace(QStringLiteral("CDP_> 2. isCalledFromTimer = [1] CDP_REAL_TIME = [1]"));
        return false;
    }
    if (fromTimer) {
        auto s = services();
        const bool available = s.checkCDPChangesAvailablity && s.checkCDPChangesAvailablity(user, profile, "Online");
        dedupTrace(QStringLiteral("CDP_> 3. isCalledFromTimer = [1] CDP_REAL_TIME = [0] DURATION = [%1] isCDPAvailable = [%2]")
                       .arg(f)
                       .arg(available ? 1 : 0));
        return available;
    }
    if (f == 1) {
        dedupTrace(QStringLiteral("CDP_> 4. isCalledFromTimer = [0] CDP_REAL_TIME = [1]"));
        return true;
    }
    dedupTrace(QStringLiteral("CDP_> 5. isCalledFromTimer = [0] CDP_REAL_TIME = [0]"));
    return false;
}

QString privateKeyEncodedStringForUser(const QString& user) {
    if (!cx::isSafePathComponent(user)) return QString();
    const QString encKey = keyPath(QStringLiteral("EncKeyPath"), {user});
    const QString root = TvLocalizedString("ApplicationRootFolderPath");
    const bool encoded = !encKey.isEmpty() && fileExists(encKey + QStringLiteral("ENCL"));
    const QString path = QStringLiteral("%1/%2/%3").arg(root, user, encoded ? QStringLiteral("P6R6V5T8Z9Q5V6J5TZFJ")
                                                                           : QStringLiteral("C4Y5L7I5W6P1Y7Q9"));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return tarvexExtension::decryptedString(QString::fromUtf8(f.readAll()));
}

}  // namespace TvUtility
