#include "daemon/localdb/LDBServerListing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <thread>

#include "common/SafeNames.h"
#include "common/platform/Plist.h"
#include "daemon/core/SubsystemServices.h"
#include "daemon/core/URLRequest.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/localdb/CxDatabaseWrapper.h"
#include "daemon/localdb/LDBDetails.h"
#include "daemon/localdb/LDBListingReader.h"
#include "daemon/localdb/LDBMerges.h"
#include "daemon/localdb/LDBPathMapping.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::localdb {

namespace {

const QString kFinalFile = QStringLiteral("filelist_final.ldb");

QByteArray formValue(const QString& v) { return QUrl::toPercentEncoding(v); }

}  // namespace

struct LDBServerListing::Account {
    QString name, user, password, webDAVServer, serverIP;
    bool storageServer = false;
};

LDBServerListing::LDBServerListing(LDBServerListingLinks links) : l_(std::move(links)) {}

bool LDBServerListing::pause(qint64 ms) const { return l_.wait ? l_.wait(ms) : true; }

QString LDBServerListing::listingHost(const QString& w) const {
    if (!w.isEmpty() && (w == l_.mainWebHost1 || w == l_.mainWebHost2) && !l_.webDAVHost.isEmpty()) return l_.webDAVHost;
    return w;
}

QString LDBServerListing::presenceHost(const QString& w) const {
    if (!w.isEmpty() && (w == l_.mainWebHost1 || w == l_.mainWebHost2) && !l_.applicationHost.isEmpty())
        return l_.applicationHost;
    QString h = w;
    if (h.startsWith(QLatin1String("web"))) h.replace(QLatin1String("web"), QLatin1String("app"));
    return h;
}

QStringList LDBServerListing::ldbListingCommand(const QString& account, const QString& user, const QString& serverIP) {
    return {QStringLiteral("--compress"),
            QStringLiteral("-v"),
            QStringLiteral("-t"),
            QStringLiteral("--timeout=200"),
            QStringLiteral("--port=") + TvLocalizedString(QStringLiteral("NonSSLPort")),
            QStringLiteral("--e=") + cx::operations::tablePath(QStringLiteral("LDBError"), {account}),
            QStringLiteral("--progress"),
            QStringLiteral("--block-size=30720"),
            QStringLiteral("--files-from=") + cx::operations::tablePath(QStringLiteral("LDBSource"), {account}),
            QStringLiteral("--chk-cancel=") + cx::operations::tablePath(QStringLiteral("LDBRSyncCancelPath")),
            QStringLiteral("%1@%2::tarvex/").arg(user, serverIP),
            cx::operations::tablePath(QStringLiteral("LDBDestination"), {account})};
}

std::optional<QByteArray> LDBServerListing::post(const QString& host, const QString& path, const QByteArray& body,
                                                 int timeoutS, bool userAgent) {
    if (!l_.web || host.isEmpty()) return std::nullopt;
    URLRequest r;
    r.url = QUrl(QStringLiteral("https://%1%2").arg(host, path));
    r.method = "POST";
    r.body = body;
    r.timeoutMs = timeoutS * 1000;
    if (userAgent) r.setValueForHTTPHeaderField(TvUtility::getUserAgent().toUtf8(), "User-Agent");
    r.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    std::optional<URLError> error;
    return l_.web->sendSynchronousRequest(r, &error);
}

std::optional<QByteArray> LDBServerListing::get(const QString& url, int timeoutS) {
    if (!l_.web) return std::nullopt;
    URLRequest r;
    r.url = QUrl(url);
    r.timeoutMs = timeoutS * 1000;
    std::optional<URLError> error;
    return l_.web->sendSynchronousRequestWithRetry(r, r, &error);
}

bool LDBServerListing::repliesYes(const std::optional<QByteArray>& reply) {
    if (!reply) return false;
    const QStringList parts = QString::fromUtf8(*reply).trimmed().split(u':');
    return parts.size() >= 2 && parts[1] == QLatin1String("yes");
}

bool LDBServerListing::performListingUsingCGIScript(const QString& account) {
    if (!cx::isSafePathComponent(account)) return false;
    const QString cancel = cx::operations::tablePath(QStringLiteral("RSyncCancelFilePath"));
    if (!cancel.isEmpty() && QFileInfo(cancel).isFile()) {
        QFile f(cancel);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.close();
    }
    const QString listingFolder = cx::operations::tablePath(QStringLiteral("LDBListingFolder"), {account});
    if (listingFolder.isEmpty()) return false;
    cx::operations::removeTree(listingFolder);
    {
        CxDatabaseWrapper listing;
        QString error;
        if (!listing.initializeDatabaseAtPathmainDBNamelistingCGIerror(listingFolder, account, true, &error)) {
            daemonTrace(QStringLiteral("Listing database of %1 not made: %2").arg(account, error));
            return false;
        }
    }
    isInvalidAccount = false;
    Account a;
    a.name = account;
    a.storageServer = ldbDetailForKey(account, QStringLiteral("Account Type")).toBool();
    a.user = ldbDetailForKey(account, QStringLiteral("User Name")).toString();
    a.webDAVServer = ldbDetailForKey(account, QStringLiteral("WebDAVServer")).toString();
    a.serverIP = ldbDetailForKey(account, QStringLiteral("Server IP")).toString();
    const QString stored = ldbDetailForKey(account, QStringLiteral("Password")).toString();
    a.password = stored.isEmpty() ? QString() : tarvexExtension::decryptedString(stored);
    return a.storageServer ? zebBasedLDBUpdate(a) : webScriptListing(a);
}

bool LDBServerListing::webScriptListing(const Account& a) {
    deleteListingFilesFromServer(a);
    // The listing request runs on while the presence checks go on.
    std::thread request([this, a] { sendListingRequest(a); });
    bool replaced = false;
    if (checkForListingInitiation(a) && waitForFinalFile(a)) {
        const bool downloaded = downloadLDFUsingRSync(a);
        deleteListingFilesFromServer(a);
        const QString file = QDir::cleanPath(cx::operations::tablePath(QStringLiteral("LDBDestination"), {a.name})) + u'/' + kFinalFile;
        const QString listingFolder = cx::operations::tablePath(QStringLiteral("LDBListingFolder"), {a.name});
        LDBListingReader reader(listingFolder, a.name, LDBPathSettings::load(a.name));
        const bool whole = downloaded && reader.parseAndCreateLDBFile(file) && reader.failedWrites() == 0;
        if (whole) {
            deleteListingFilesFromLDB(a);
            replaced = mergeFinalLDBtoLocalLDB(a.name, &reader);
        } else {
            // The older database stays as it is; the listing's leftovers go.
            daemonTrace(QStringLiteral("Listing of %1 not received whole; its database is kept").arg(a.name));
            cx::operations::removeTree(listingFolder);
        }
        cleanupLDBFiles(a.name);
    }
    request.join();
    return replaced;
}

bool LDBServerListing::zebBasedLDBUpdate(const Account& a) {
    QString root = QStringLiteral("/");
    const QString statePath = cx::operations::tablePath(QStringLiteral("MultiplePCStateFilePath"));
    if (!statePath.isEmpty()) {
        const QVariantMap entry = cx::platform::Plist::readDictionary(statePath).value(a.name).toMap();
        if (entry.value(QStringLiteral("EnableMultipleMacBackupKey")).toInt() >= 1)
            root = u'/' + entry.value(QStringLiteral("MultipleMacFolderName")).toString();
    }
    const QString text = l_.zebSearchText ? l_.zebSearchText(a.name, root) : QString();
    const QString listingFolder = cx::operations::tablePath(QStringLiteral("LDBListingFolder"), {a.name});
    // No search text means no listing: an empty one must not take the database's place.
    if (text.trimmed().isEmpty()) {
        daemonTrace(QStringLiteral("No storage-server listing of %1; its database is kept").arg(a.name));
        cx::operations::removeTree(listingFolder);
        return false;
    }
    LDBListingReader reader(listingFolder, a.name, LDBPathSettings::load(a.name));
    reader.syncSearchTheZebFile(text, root);
    const bool replaced = reader.failedWrites() == 0 && ZebmergeFinalLDBtoLocalLDB(a.name);
    if (!replaced) cx::operations::removeTree(listingFolder);
    cleanupLDBFiles(a.name);
    return replaced;
}

void LDBServerListing::deleteListingFilesFromServer(const Account& a) {
    const bool w2 = l_.isW2Account && l_.isW2Account(a.user);
    // Every value form-encoded: a "&" or "=" in a password stays part of it.
    const QByteArray body = "user=" + formValue(a.user) + "&password=" + formValue(a.password) +
                            "&path1=filelist_final.ldb&path2=filelist.ldb";
    post(a.webDAVServer, w2 ? QStringLiteral("/cgi-bin/delete_mac_1206.cgi") : QStringLiteral("/cgi-bin/delete_mac_long_1206.cgi"),
         body, 900, false);
}

void LDBServerListing::sendListingRequest(const Account& a) {
    const bool w2 = l_.isW2Account && l_.isW2Account(a.user);
    const QString path = w2 ? QStringLiteral("/cgi-bin/localdb_list_files_server.cgi")
                            : QStringLiteral("/cgi-bin/localdb_list_files_server_long.cgi");
    const QByteArray body = "user=" + formValue(a.user) + "&passwd=" + formValue(a.password);
    for (int attempt = 0;; ++attempt) {
        const auto reply = post(listingHost(a.webDAVServer), path, body, 7200, true);
        if (reply) {
            if (QString::fromUtf8(*reply).trimmed().contains(QLatin1String("Invalid"))) isInvalidAccount = true;
            return;
        }
        if (attempt >= kListingRetries) break;
        daemonTrace(QStringLiteral("Listing Retrying : %1").arg(attempt + 1));
        if (!pause(kListingRetryPauseMs)) break;
    }
    cx::operations::removeTree(cx::operations::tablePath(QStringLiteral("LDBListingFolder"), {a.name}));
}

bool LDBServerListing::checkForListingInitiation(const Account& a) {
    const QString base = QStringLiteral("https://%1/cgi-bin/ldb_file_present.cgi?user=%2&num=")
                             .arg(presenceHost(a.webDAVServer), QString::fromLatin1(formValue(a.user)));
    for (int pass = 0; pass < kPresencePasses; ++pass) {
        if (isInvalidAccount) return false;
        if (repliesYes(get(base + u'1', 900)) || repliesYes(get(base + u'2', 900))) return true;
        if (!pause(kPresencePauseMs)) return false;
    }
    return false;
}

bool LDBServerListing::waitForFinalFile(const Account& a) {
    const QString url = QStringLiteral("https://%1/cgi-bin/ldb_file_present.cgi?user=%2&num=2")
                            .arg(listingHost(a.webDAVServer), QString::fromLatin1(formValue(a.user)));
    for (int attempt = 0; attempt < kFinalFileAttempts; ++attempt) {
        if (repliesYes(get(url, 900))) return true;
        if (!pause(kPresencePauseMs)) return false;
    }
    return false;
}

bool LDBServerListing::downloadLDFUsingRSync(const Account& a) {
    const QString ldbFolder = cx::operations::tablePath(QStringLiteral("LDBFolder"), {a.name});
    const QString source = cx::operations::tablePath(QStringLiteral("LDBSource"), {a.name});
    const QString destination = cx::operations::tablePath(QStringLiteral("LDBDestination"), {a.name});
    const QString program = cx::operations::tablePath(QStringLiteral("ExecuterPath"));
    if (ldbFolder.isEmpty() || source.isEmpty() || destination.isEmpty() || program.isEmpty() || !l_.runDownload) return false;
    makeFolder(ldbFolder);
    makeFolder(QFileInfo(source).path());
    makeFolder(destination);
    {
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        f.write(kFinalFile.toUtf8());
    }
    // A file left by an earlier listing must not be read as this one.
    QFile::remove(QDir::cleanPath(destination) + u'/' + kFinalFile);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RSYNC_PASSWORD"), a.password);  // only in the child's environment
    const QStringList args = ldbListingCommand(a.name, a.user, a.serverIP);
    for (int attempt = 1; attempt <= kDownloadTries; ++attempt) {
        if (l_.runDownload(program, args, env) == 0) return QFileInfo(QDir::cleanPath(destination) + u'/' + kFinalFile).isFile();
        if (attempt < kDownloadTries && !pause(kDownloadPauseMs)) return false;
    }
    daemonTrace(QStringLiteral("Listing download of %1 failed %2 times").arg(a.name).arg(kDownloadTries));
    return false;
}

void LDBServerListing::deleteListingFilesFromLDB(const Account& a) {
    const QString ldbFolder = cx::operations::tablePath(QStringLiteral("LDBFolder"), {a.name});
    CxDatabaseWrapper j;
    if (ldbFolder.isEmpty() || !j.initializeDatabaseAtPathmainDBNamelistingCGIerror(ldbFolder, a.name, false)) return;
    j.beginTransaction();
    j.deleteRecordshouldEncryptlistingCGIerror(QStringLiteral("\\\\filelist_final.ldb"), false, false);
    j.deleteRecordshouldEncryptlistingCGIerror(QStringLiteral("\\\\filelist.ldb"), false, false);
    j.commitTransaction();
    j.unInitializeDatabase();
}

}  // namespace cx::localdb
