#include "daemon/restore/CaldrixRestoreSearchController.h"

#include <QFile>
#include <QFileInfo>

#include <optional>

#include "common/platform/AtomicFile.h"
#include "common/platform/FsIdentity.h"
#include "common/platform/UserFileReader.h"
#include "common/transfer/TvSYNCParser.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/operations/CaldrixCoreOperationProcessLib.h"
#include "daemon/restore/LocalRestoreDatabase.h"

namespace cx::restore {
namespace {
void trace(const QString& t) { TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(t, true); }

// Runs `work` with the profile user's file-system identity ("" profile: the
// caller's own); false when that identity cannot be taken on.
template <class F>
bool asProfileUser(const QString& profile, F&& work) {
    std::optional<cx::platform::FsIdentity> id;
    if (!profile.isEmpty() && !(id = cx::platform::fsIdentityOf(profile))) return false;
    cx::platform::ScopedThreadFsIdentity as(id ? &*id : nullptr);
    if (as.failed()) return false;
    work();
    return true;
}
}  // namespace

QString readRestoreSearchRowIndex(const RestoreSearchSettings& s) {
    if (s.rowIndexFilePath.isEmpty()) return {};
    const auto r = cx::platform::readUserFile(s.rowIndexFilePath, s.profile);
    if (!r.ok && !r.missing) trace(QStringLiteral("Restore search page file not read: %1").arg(r.why));
    return r.ok ? QString::fromUtf8(r.bytes).trimmed() : QString();
}

bool writeRestoreSearchRowIndex(const RestoreSearchSettings& s, const QString& text) {
    bool ok = false;
    if (s.rowIndexFilePath.isEmpty() ||
        !asProfileUser(s.profile, [&] { ok = cx::platform::writeFileAtomically(s.rowIndexFilePath, text.toUtf8(), 0644); }) || !ok) {
        trace(QStringLiteral("Restore search page file not written: %1").arg(s.rowIndexFilePath));
        return false;
    }
    return true;
}

void removeRestoreSearchRowIndex(const RestoreSearchSettings& s) {
    if (s.rowIndexFilePath.isEmpty()) return;
    asProfileUser(s.profile, [&] { QFile::remove(s.rowIndexFilePath); });
}

namespace {

class Collector : public CaldrixCoreOperationProcessLibProtocol {
public:
    std::function<void(const QString&)> onOut, onErr;
    std::function<bool()> cancelled;
    void taskDidReceiveDataforEngine(const QString& t, CaldrixCoreOperationProcessLib*) override { onOut(t); }
    void taskDidReceiveErrorforEngine(const QString& t, CaldrixCoreOperationProcessLib*) override { onErr(t); }
    void taskDidFinishedForEngine(CaldrixCoreOperationProcessLib*) override {}
    bool taskCancelledDuringExecution() override { return cancelled(); }
};
}  // namespace

CaldrixRestoreSearchController::~CaldrixRestoreSearchController() = default;

bool CaldrixRestoreSearchController::outputHasErrorMarker(const QString& text) {
    const QString l = text.toLower();
    for (const char* m : {"cxzeb error:", "invalid device id", "failed to get the device information",
                          "encryption verification failed", "device is deleted/removed."})
        if (l.contains(QLatin1StringView(m))) return true;
    return false;
}

QStringList CaldrixRestoreSearchController::searchArguments() {
    const QString out = s_.operationFolder + QStringLiteral("SearchOutData.txt");
    const QString err = s_.operationFolder + QStringLiteral("SearchErrorData.txt");
    const QString P = s_.proxyArgument, PW = QStringLiteral("--password-file=") + s_.encodedPwd,
                  PK = QStringLiteral("--pvt-key=") + s_.encodedPrivKey, PORT = s_.port,
                  DEV = QStringLiteral("--device-id=") + s_.deviceID, O = QStringLiteral("--o=") + out,
                  E = QStringLiteral("--e=") + err,
                  PRV = QStringLiteral("--prv-versions=%1").arg(s_.folderVersion),
                  EDATE = QStringLiteral("--snapshot-edate=") + s_.snapShotEndDate,
                  HOME = QStringLiteral("%1@%2::home/%3%4").arg(s_.userName.toLower(), s_.zebServerIP, mRootPath_, mSearchkey_);
    const QStringList head = {QStringLiteral("--timeout=900"), QStringLiteral("--case"), QStringLiteral("--xml-output"),
                              QStringLiteral("--encode"), QStringLiteral("--search")};
    QStringList a{s_.utilityPath};
    const int type = s_.operationDetailedType;
    if (!s_.isZeb) {
        a << QStringList{"-n", "-r", "-v", "-t", "--timeout=900", "--progress", "--block-size=30720", "--xml-output"} << O << E;
        // The runner hands the secret over in a 0600 file of its own, never on the command line.
        if (!s_.password.isEmpty()) a << QStringLiteral("--password-file=") + s_.password;
        a << QStringLiteral("--port=65368")
          << QStringLiteral("%1@%2::tarvex%3%4").arg(s_.loggedUserName, s_.zebServerIP, mRootPath_, mSearchkey_);
    } else if (s_.isFolderVersionRestore && s_.isDedup) {
        a << head << QStringLiteral("--file") << PRV << P << O << E << HOME;
    } else if (s_.isFolderVersionRestore) {
        a << head << QStringLiteral("--file") << PRV << P << PW << PK << O << E << PORT << HOME;
    } else if (s_.isDedup && isRestoreQuickSearch_) {
        a << head << P << QStringLiteral("--search-criteria=2") << PW << PK << DEV << QStringLiteral("--file") << O << E
          << PORT << HOME;
        a = updateSearchArgumentsForQuickSearch(a);
    } else if (s_.isDedup && type == 5) {
        a << QStringList{"--timeout=900", "--all", "--xml-output", "--encode", "--snap-shot2", "--snapshot-sdate=0"} << EDATE
          << O << E << P << QStringLiteral("--case") << PW << PK << DEV << PORT << HOME;
    } else if (s_.isDedup && type == 3) {
        a << head << QStringLiteral("--trash") << P << O << E << PW << PK << DEV << PORT << HOME;
    } else if (s_.isDedup) {
        a << head << P << PW << PK << DEV << QStringLiteral("--file") << O << E << PORT << HOME;
    } else if (type == 3 && s_.trashRestoreType == 1) {
        a << head << QStringLiteral("--trash") << P << O << E << PW << PK << PORT << HOME;
    } else {
        a << head << P << PW << PK << QStringLiteral("--file") << O << E << PORT << HOME;
    }
    return a;
}

QStringList CaldrixRestoreSearchController::updateSearchArgumentsForQuickSearch(const QStringList& args) {
    QString next = QStringLiteral("1");
    const QString stored = readRestoreSearchRowIndex(s_);
    if (!stored.isEmpty()) {
        bool ok = false;
        const qint64 v = stored.toLongLong(&ok);
        // A damaged file starts over at the first page rather than asking for page 1 of nothing.
        if (ok && v >= 0) next = QString::number(v + 1);
    }
    trace(QStringLiteral("limit: %1 | rowid: %2").arg(QStringLiteral("5000"), next));
    currentSearchRowIndex_ = next;
    return args + QStringList{QStringLiteral("--app-id=MAC"), QStringLiteral("--add-progress"),
                              QStringLiteral("--quick-search"), QStringLiteral("--limit=5000"),
                              QStringLiteral("--rowid=") + next};
}

void CaldrixRestoreSearchController::updateLastRowID(const QString& line) {
    if (!currentSearchRowIndex_.isEmpty() && line.contains(QLatin1StringView("status=\"IN PROGRESS\""), Qt::CaseInsensitive)) {
        writeRestoreSearchRowIndex(s_, currentSearchRowIndex_);
        return;
    }
    removeRestoreSearchRowIndex(s_);
    currentSearchRowIndex_.clear();
}

bool CaldrixRestoreSearchController::canContinueRestoreSearch() const {
    bool ok = false;
    const qint64 stored = readRestoreSearchRowIndex(s_).toLongLong(&ok);
    return ok && !currentSearchRowIndex_.isEmpty() && stored >= currentSearchRowIndex_.toLongLong();
}

bool CaldrixRestoreSearchController::isRestoreSearchCompleted() const {
    const bool done = !QFileInfo::exists(s_.rowIndexFilePath);
    trace(QStringLiteral("RestoreSearch Completed -- %1").arg(done ? 1 : 0));
    return done;
}

QVariantList CaldrixRestoreSearchController::parseSearchOutput(const QStringList& lines) {
    QVariantList batch;
    for (const QString& line : lines) {
        if (line.isEmpty()) continue;
        if (isRestoreQuickSearch_ && line.contains(QLatin1StringView("item items_found="), Qt::CaseInsensitive))
            updateLastRowID(line);
        TvSYNCParserDictionaryData h;
        if (TvSYNCParser::ParseLineStrHandlerColumanOption(line, &h, 1) != TvSYNCParser::kParsed) continue;
        const QVariantMap a = h.dataDictionary();
        const QString fname = a.value("fname").toString();
        if (fname.isEmpty() || fname.endsWith(u'/')) continue;
        QVariantMap hit;
        auto copy = [&](const char* from, const char* to) {
            if (a.contains(from)) hit.insert(QString::fromLatin1(to), a.value(from));
        };
        hit.insert("FileName", s_.operationDetailedType == 5 && !isRestoreQuickSearch_
                                   ? QStringLiteral("%1_TVVER00%2").arg(fname, a.value("file_ver").toString())
                                   : fname);
        copy("file_ver", "VersionInfo");
        copy("size", "FileSize");
        copy(a.contains("mod_time") ? "mod_time" : "mdt", "FileModificationDate");
        if (isRestoreQuickSearch_) {
            copy("rowid", "RowId");
        } else {
            copy("thumb", "ThumbnailStatus");
            copy("in_trash", "InTrash");
            copy("ref_id", "RefId");
        }
        batch << hit;
    }
    fileCount_ += batch.size();
    return batch;
}

QVariantList CaldrixRestoreSearchController::searchFileInOutput(const QStringList& lines) const {
    QVariantList batch;
    for (const QString& line : lines) {
        if (cancelled_.load()) return {};
        TvSYNCParserDictionaryData h;
        if (TvSYNCParser::ParseLineStrHandlerColumanOption(line, &h, 8) != TvSYNCParser::kParsed) continue;
        const QVariantMap a = h.dataDictionary();
        const QString path = a.value("fname").toString();
        if (path.isEmpty() || path == u"." || path.endsWith(u'/') || a.value("restype").toString() == u"D" ||
            path.contains(QLatin1StringView("backup_restore_logs_do_not_delete")) ||
            path.contains(QLatin1StringView("filelist_final.ldb")))
            continue;
        if (a.value("perm").toString().startsWith(u'd')) continue;
        if (!mSearchkey_.isEmpty() && !tarvexExtension::isStringMatchesExpression(path, mSearchkey_)) continue;
        batch << QVariantMap{{"FileName", mParentFolder_ + path},
                             {"FileSize", a.value("size").toString().trimmed()},
                             {"FileModificationDate", a.value("mod_time")}};
    }
    return batch;
}

CaldrixRestoreSearchController::Outcome CaldrixRestoreSearchController::startSearchWithProcessLib(const Batch& onHits,
                                                                                                 QString* error) {
    // A stop stays: one that came before this run must not be forgotten here.
    const QStringList args = searchArguments();
    bool failed = false;
    QString failure;
    QString pending;  // a line split across two reads
    Collector c;
    c.cancelled = [this] { return cancelled_.load(); };
    c.onOut = [&](const QString& text) {
        if (cancelled_.load() || failed) return;
        if (outputHasErrorMarker(text)) {
            failed = true;
            failure = text.trimmed();
            return;
        }
        QStringList lines = (pending + text).split(u'\n');
        pending = lines.takeLast();
        const QVariantList hits = s_.isZeb ? parseSearchOutput(lines) : searchFileInOutput(lines);
        onHits(hits);
    };
    c.onErr = [&](const QString& text) {
        if (cancelled_.load() || failed) return;
        trace(QStringLiteral("Search failed:%1").arg(text.trimmed()));
        if ((s_.isZeb && outputHasErrorMarker(text)) || (!s_.isZeb && text.contains(QLatin1StringView("error:")))) {
            failed = true;
            failure = text.trimmed();
        }
    };
    CaldrixCoreOperationProcessLib runner(&c);
    runner.setArguments(args);
    runner.setOutDataFilePath(s_.operationFolder + QStringLiteral("SearchOutData.txt"));
    runner.setErrorDataFilePath(s_.operationFolder + QStringLiteral("SearchErrorData.txt"));
    {
        std::lock_guard<std::mutex> g(runnerMutex_);
        runner_ = &runner;
    }
    if (!cancelled_.load()) runner.startProcess();
    {
        std::lock_guard<std::mutex> g(runnerMutex_);
        runner_ = nullptr;
    }
    if (!pending.isEmpty() && !failed && !cancelled_.load())
        onHits(s_.isZeb ? parseSearchOutput({pending}) : searchFileInOutput({pending}));
    if (cancelled_.load()) return Outcome::Cancelled;
    if (!failed && !runner.startError().isEmpty()) {
        failed = true;
        failure = runner.startError();
    }
    if (!failed && runner.terminationStatus() != 0 && runner.exitedAbnormally()) {
        failed = true;
        failure = QStringLiteral("the search ended abnormally");
    }
    if (failed) {
        if (error) *error = failure;
        return Outcome::Failed;
    }
    return Outcome::Finished;
}

CaldrixRestoreSearchController::Outcome CaldrixRestoreSearchController::startLocalSearch(const QString& dbPath,
                                                                                        const QVariantMap& request,
                                                                                        const Batch& onHits,
                                                                                        QString* error) {
    if (cancelled_.load()) return Outcome::Cancelled;
    trace(QStringLiteral("Start local search"));
    QString why;
    auto db = openLocalRestoreDatabase(dbPath, s_.isDedup, &why);
    if (!db) {
        if (error) *error = why;
        return Outcome::Failed;
    }
    const auto rows = db->selectQueryLocalDatabase(request, &why);
    if (cancelled_.load()) return Outcome::Cancelled;
    if (!rows) {
        if (error) *error = why;
        return Outcome::Failed;
    }
    fileCount_ += rows->size();
    onHits(*rows);
    return Outcome::Finished;
}

void CaldrixRestoreSearchController::cancelSearch() {
    trace(QStringLiteral("Cancelling search Operation"));
    cancelled_ = true;
    std::lock_guard<std::mutex> g(runnerMutex_);
    if (runner_) runner_->stopProcess();
}

}  // namespace cx::restore
