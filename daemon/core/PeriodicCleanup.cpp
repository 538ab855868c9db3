#include "daemon/core/PeriodicCleanup.h"

#include "common/ActivityLog.h"
#include "common/SafeNames.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/transfer/TransferRecords.h"
#include "common/transfer/TransferRunnerCore.h"
#include "common/transfer/TvSYNCParser.h"
#include "daemon/core/LocalPresence.h"
#include "daemon/core/UserFileAccess.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvUtility+Formatting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimeZone>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <future>
#include <thread>
#include <unistd.h>

namespace cx::core {

namespace {

const QString kOpType = QStringLiteral("Automatic Sync");

bool isImageExtension(const QString& path) {
    static const QSet<QString> k{"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg", "jpeg", "jpe", "jfif", "png"};
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 && k.contains(name.mid(dot + 1).toLower());
}

QString fillValues(QString text, const QStringList& values) {
    for (const QString& v : values) {
        const qsizetype at = text.indexOf(QStringLiteral("%@"));
        if (at < 0) break;
        text.replace(at, 2, v);
    }
    return text;
}

QDateTime nowLocal() { return cx::platform::Clock::instance().now(); }

// Removes a folder and everything in it through descriptors, never following a link.
bool removeTreeAt(int parentFd, const char* name) {
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (struct dirent* e = ::readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode))
            ok = removeTreeAt(::dirfd(dir), e->d_name) && ok;
        else
            ok = (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) && ok;
    }
    ::closedir(dir);
    return (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

bool removeTree(const QString& folder) {
    QString f = folder;
    while (f.size() > 1 && f.endsWith(QLatin1Char('/'))) f.chop(1);
    const QFileInfo info(f);
    const int parent = cx::activitylog::openFolderCreating(info.path(), 0700);
    if (parent < 0) return !QFileInfo::exists(f);
    const bool ok = removeTreeAt(parent, QFile::encodeName(info.fileName()).constData());
    ::close(parent);
    return ok;
}

}  // namespace

qint64 PeriodicCleanupDatabase::fetchRows(const QString& entry, const QString& profile, const QString& timeStamp,
                                          qint64 offset, std::vector<PageRow>* rows) {
    QVariantList page = fetchPage(entry, profile, timeStamp, offset);
    if (page.isEmpty()) return 0;
    const qint64 last = page.takeLast().toLongLong();
    for (const QVariant& v : page) {
        const QVariantMap m = v.toMap();
        PageRow r;
        r.path = m.value(QStringLiteral("FILEPATH")).toString();
        r.syncDate = m.value(QStringLiteral("SYNC_DATE")).toString();
        r.fileId = m.value(QStringLiteral("FILEID")).toLongLong();
        rows->push_back(std::move(r));
    }
    return last;
}

void PeriodicCleanupDatabase::writeSyncDates(std::vector<DateUpdate> updates, const QString& profile, bool production) {
    QVariantList records;
    records.reserve(qsizetype(updates.size()));
    for (const DateUpdate& u : updates) {
        QVariantMap m{{"syncStatus", u.syncDate}, {"fileName", u.path}};
        if (u.fileId > 0) m.insert(QStringLiteral("fileId"), u.fileId);
        records << m;
    }
    updateSyncDates(records, profile, production);
}

PeriodicCleanup::PeriodicCleanup(PeriodicCleanupHost host) : host_(std::move(host)) {}

PeriodicCleanup::State PeriodicCleanup::state() const {
    std::lock_guard l(stateMutex_);
    return s_;
}

std::shared_ptr<PeriodicCleanupDatabase> PeriodicCleanup::openDatabase(const QString& user, const QString& profile) {
    return host_.database ? host_.database(user, profile) : nullptr;
}

QString PeriodicCleanup::fill(const QString& key, const QStringList& values) const {
    const QString tmpl = host_.pathTemplate ? host_.pathTemplate(key) : QString();
    if (tmpl.isEmpty()) return QString();
    // A user name fills a path: it must stay one component.
    for (const QString& v : values)
        if (!v.startsWith(QLatin1Char('/')) && !cx::isSafePathComponent(v)) return QString();
    return fillValues(tmpl, values);
}

QString PeriodicCleanup::localize(const QString& text) const { return host_.localize ? host_.localize(text) : text; }

void PeriodicCleanup::trace(const QString& line) const {
    if (host_.trace) host_.trace(line);
}

QString PeriodicCleanup::standardDateText(const QDateTime& when) {
    const int offset = when.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QString::asprintf("%02d%02d", minutes / 60, minutes % 60);
}

std::optional<QDateTime> PeriodicCleanup::parseStandardDateText(const QString& text) {
    const QString t = text.trimmed();
    if (t.size() != 25 || t.at(19) != QLatin1Char(' ')) return std::nullopt;
    QDateTime local = QDateTime::fromString(t.left(19), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QString zone = t.mid(20);
    if (!local.isValid() || (zone.at(0) != QLatin1Char('+') && zone.at(0) != QLatin1Char('-'))) return std::nullopt;
    bool okH = false, okM = false;
    const int h = zone.mid(1, 2).toInt(&okH);
    const int m = zone.mid(3, 2).toInt(&okM);
    if (!okH || !okM || m > 59 || h > 18) return std::nullopt;
    const int offset = (h * 3600 + m * 60) * (zone.at(0) == QLatin1Char('-') ? -1 : 1);
    local.setTimeZone(QTimeZone(offset));
    return local;
}

// ------------------------------------------------------------ eligibility

QVariantMap PeriodicCleanup::loginPlist() const {
    const QString path = fill(QStringLiteral("LastUserLoginDetailsFilePath"), {s_.home});
    return path.isEmpty() ? QVariantMap() : cx::platform::Plist::readDictionary(path);
}

bool PeriodicCleanup::isPeriodicCleanupEnabledForUserforProfile(const QString& user, const QString& profile) const {
    QString home;
    if (host_.profiles)
        for (const auto& [p, h] : host_.profiles())
            if (p == profile) home = h;
    const QString path = fill(QStringLiteral("ApplicationUserDefault"), {home});
    if (home.isEmpty() || path.isEmpty()) return false;
    bool ok = false;
    const QVariantMap settings = cx::platform::Plist::readDictionary(path, &ok);
    if (!ok || !settings.contains(user)) return false;
    return settings.value(user).toMap().value(QStringLiteral("AutomaticSync")).toBool();
}

void PeriodicCleanup::performPeriodicCleanupOperation() {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return;
    trace(QStringLiteral("Periodic cleanup start"));
    const auto profiles = host_.profiles ? host_.profiles() : QList<QPair<QString, QString>>();
    for (const auto& [profile, home] : profiles) {
        if (stop_) break;
        const QString loginPath = fill(QStringLiteral("LastUserLoginDetailsFilePath"), {home});
        if (loginPath.isEmpty() || !QFileInfo::exists(loginPath)) continue;
        const QVariantMap login = cx::platform::Plist::readDictionary(loginPath);
        const QString user = login.value(QStringLiteral("Username")).toString();
        if (user.isEmpty() || !isPeriodicCleanupEnabledForUserforProfile(user, profile)) continue;
        if (login.contains(QStringLiteral("isZeb")) && !login.value(QStringLiteral("isZeb")).toBool()) continue;
        cleanAccount(user, profile, home);
    }
    trace(QStringLiteral("Periodic cleanup end"));
    {
        std::lock_guard l(idleMutex_);
        running_ = false;
    }
    idle_.notify_all();
}

void PeriodicCleanup::waitUntilIdle() {
    std::unique_lock l(idleMutex_);
    idle_.wait(l, [this] { return !running_.load(); });
}

void PeriodicCleanup::setMpcName() {
    QString name;
    const QString statePath = fill(QStringLiteral("MultiplePCStateFilePath"), {});
    if (!statePath.isEmpty() && QFileInfo::exists(statePath))
        name = cx::platform::Plist::readDictionary(statePath)
                   .value(s_.user).toMap().value(QStringLiteral("MultipleMacFolderName")).toString();
    if (name.isEmpty() && host_.machineName) name = host_.machineName();
    std::lock_guard l(stateMutex_);
    s_.mpcName = name;
}

QString PeriodicCleanup::pathByAddingMultiplePCName(const QString& path) const {
    return QLatin1Char('/') + s_.mpcName + path;
}

QStringList PeriodicCleanup::backupSetForPeriodicCleanup() const {
    const QString path = fill(QStringLiteral("DedupBackupsetSize"), {s_.home, s_.user});
    const QVariantMap sizes = path.isEmpty() ? QVariantMap() : cx::platform::Plist::readDictionary(path);
    trace(QStringLiteral("Modifying backupset for periodic cleanup. Backupset before modification %1")
              .arg(sizes.keys().join(QStringLiteral(", "))));
    QStringList set;
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
        QString entry = it.key();
        if (it.value().toMap().value(QStringLiteral("IsFile")).toString() == QLatin1String("0") &&
            entry != QLatin1String("/") && !entry.endsWith(QLatin1Char('/')))
            entry += QLatin1Char('/');
        set << entry;
    }
    trace(QStringLiteral("Backupset after Modification : %1").arg(set.join(QStringLiteral(", "))));
    return set;
}

bool PeriodicCleanup::writeToCleanupFile(const QStringList& lines) {
    if (lines.isEmpty()) return true;
    const State st = state();
    const QString path = fill(QStringLiteral("PeriodicCleanupFileList"), {st.home, st.user});
    if (path.isEmpty()) return false;
    ScopedUserFileAccess asUser(st.profile);
    FsIdentityGuard identity;
    cx::activitylog::WriteOptions o;
    o.fileMode = 0644;
    o.folderMode = 0755;
    QString error;
    if (cx::activitylog::appendToFile(path, (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8(), o, &error))
        return true;
    trace(QStringLiteral("Periodic Cleanup failed to create file path: %1 with Error:%2 ").arg(path, error));
    return false;
}

// ------------------------------------------------------------ run folder and lists

bool PeriodicCleanup::createTempFolder() {
    const QString root = fill(QStringLiteral("RootUserFolder"), {s_.user});
    if (root.isEmpty()) return false;
    const QString folder = QDir::cleanPath(root + QStringLiteral("/Operation/ArchiveCleanup"));
    trace(QStringLiteral("Finetuning:Create folder at %1").arg(folder));
    removeTree(folder);
    // The run's lists decide what is deleted: the folder is the daemon's own,
    // reached without links and closed to everyone else.
    const int fd = cx::activitylog::openFolderCreating(folder, 0700);
    if (fd < 0) {
        trace(QStringLiteral("Periodic cleanup: run folder %1 not usable").arg(folder));
        return false;
    }
    struct stat st {};
    const bool own = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    if (own) ::fchmod(fd, 0700);
    ::close(fd);
    if (!own) return false;
    std::lock_guard l(stateMutex_);
    s_.tempFolder = folder + QLatin1Char('/');
    return true;
}

void PeriodicCleanup::removeTempFolder(bool force) {
    const QString folder = state().tempFolder;
    if (folder.isEmpty()) return;
    trace(QStringLiteral("Finetuning:Remove folder at %1").arg(folder));
    if (!force && host_.retainCoreOperationFiles && host_.retainCoreOperationFiles()) return;
    removeTree(folder);
}

bool PeriodicCleanup::writeList(qint64 index, const QStringList& lines) {
    const QString folder = state().tempFolder;
    if (folder.isEmpty()) return false;
    const QString path = folder + QStringLiteral("File_%1.txt").arg(index);
    cx::activitylog::WriteOptions o;
    o.fileMode = 0600;
    o.folderMode = 0700;
    o.createFolder = false;
    QString error;
    if (!cx::activitylog::replaceFile(path, lines.join(QLatin1Char('\n')).toUtf8(), o, &error)) {
        trace(QStringLiteral("Periodic Cleanup failed to create file path: %1 with Error:%2 ").arg(path, error));
        return false;
    }
    return true;
}

// ------------------------------------------------------------ selection

void PeriodicCleanup::cleanAccount(const QString& user, const QString& profile, const QString& home) {
    {
        std::lock_guard l(stateMutex_);
        s_ = State();
        s_.user = user;
        s_.profile = profile;
        s_.home = home;
    }
    sessionFinished_ = false;
    deletedFolders_.clear();
    setMpcName();
    trace(QStringLiteral("Start  of periodic cleanup for user: %1 profile: %2").arg(user, profile));
    cx::core::ScopedUserFileAccess asUser(profile);
    userType_ = host_.typeOfUser ? host_.typeOfUser(user) : 0;
    const bool production = userType_ == 0;
    // The archive clean-up's list of this profile and user starts empty.
    const QString cleanupList = fill(QStringLiteral("PeriodicCleanupFileList"), {home, user});
    auto removeCleanupList = [&] {
        if (cleanupList.isEmpty()) return;
        FsIdentityGuard identity;
        QFile::remove(cleanupList);
    };
    removeCleanupList();
    const QString stamp = standardDateText(nowLocal());
    backupSet_ = backupSetForPeriodicCleanup();
    trace(QStringLiteral("added temp logs for crash in periodic cleanup 2 %1").arg(backupSet_.size()));
    auto db = openDatabase(user, profile);
    const QVariantMap settings =
        cx::platform::Plist::readDictionary(fill(QStringLiteral("ApplicationUserDefault"), {home})).value(user).toMap();
    const qint64 days = settings.value(QStringLiteral("mNumberOfDays")).toLongLong();
    const qint64 limit = settings.value(QStringLiteral("mPercentageOfFiles")).toLongLong();

    if (!db) {
        trace(QStringLiteral("Periodic cleanup: no database for user: %1 profile: %2").arg(user, profile));
        trace(QStringLiteral("End  of periodic cleanup for user: %1 profile: %2").arg(user, profile));
        return;
    }
    // Without its run folder the selection still dates files, but no list can
    // be written: a run with candidates then ends as a failure.
    const bool folderReady = createTempFolder();
    std::vector<PeriodicCleanupDatabase::DateUpdate> updates;
    QStringList list;
    qint64 index = -1, total = 0, existCount = 0, dateCount = 0, candidates = 0;
    int unlisted = 0;
    bool listFailed = false;
    const QDateTime now = nowLocal();
    const QString nowText = standardDateText(now);
    const QString na = QStringLiteral("NA");
    qint64 rowsSeen = 0;
    auto flushList = [&] {
        if (list.isEmpty()) return;
        ++index;
        if (!folderReady || !writeList(index, list)) listFailed = true;
        list.clear();
    };
    using Row = PeriodicCleanupDatabase::PageRow;
    for (const QString& entry : backupSet_) {
        if (stop_) break;
        bool rootPresent;
        {
            FsIdentityGuard identity;
            rootPresent = isEntryRootPresent(entry);
        }
        if (!rootPresent) continue;
        PeriodicCleanupDatabase* pages = db.get();
        struct Page {
            std::vector<Row> rows;
            qint64 last = 0;
        };
        auto fetch = [pages, &entry, &profile, &stamp](qint64 from) {
            Page p;
            p.last = pages->fetchRows(entry, profile, stamp, from, &p.rows);
            return p;
        };
        Page page = fetch(0);
        // Waited for (its destructor) before the entry's strings go.
        std::future<Page> next;
        QStringList pagePaths;
        while (!stop_) {
            if (page.rows.empty() || page.last <= 0) break;
            // The next page is read on the database's thread while this one is examined.
            next = std::async(std::launch::async, fetch, page.last);
            const std::vector<Row>& rows = page.rows;
            total += qint64(rows.size());
            // One change of identity per page, not per row (the look-up of the
            // user is far dearer than the lstat).
            pagePaths.clear();
            pagePaths.reserve(qsizetype(rows.size()));
            for (const Row& r : rows) pagePaths << r.path;
            std::vector<LocalPresence> presences;
            {
                FsIdentityGuard identity;
                presences = localPresences(pagePaths);
            }
            for (size_t rowAt = 0; rowAt < rows.size(); ++rowAt) {
                const LocalPresence presence = presences[rowAt];
                if (++rowsSeen % 1000 == 0) {
                    const qint64 ms = cx::platform::Clock::instance().scaledMs(host_.rowPauseMs);
                    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                }
                const Row& row = rows[rowAt];
                const QString& f = row.path;
                const QString& y = row.syncDate;
                // Only a date that changes is written back.
                auto dated = [&](const QString& status) {
                    updates.push_back({row.fileId, row.name, f, status});
                };
                // Neither there nor surely gone: the row keeps its state.
                if (presence == LocalPresence::Unknown) continue;
                const bool exists = presence == LocalPresence::Exists;
                if (y.isEmpty() || y == na) {
                    if (exists) {
                        if (y != na) {
                            dated(na);
                            ++existCount;
                        }
                    } else {
                        dated(nowText);
                        ++dateCount;
                    }
                    continue;
                }
                if (exists) {
                    dated(na);
                    ++existCount;
                    continue;
                }
                const auto since = parseStandardDateText(y);
                if (!since) {
                    trace(QStringLiteral("added temp logs for crash in periodic cleanup 4 -- <%1>").arg(y));
                    continue;
                }
                if (since->secsTo(now) / 86400 < days) continue;
                const bool lineBreak = f.contains(QLatin1Char('\n')) || f.contains(QLatin1Char('\r'));
                if (f.contains(QLatin1Char(';')) || f.contains(QStringLiteral("..")) || f.contains(QStringLiteral("./")) ||
                    lineBreak) {
                    // Counted all the same, never listed: such a line could name another file.
                    ++unlisted;
                    if (lineBreak)
                        trace(QStringLiteral("Periodic cleanup: candidate with a line break not listed: %1")
                                  .arg(QString(f).replace(QLatin1Char('\n'), QStringLiteral("\\n"))));
                } else {
                    list << (production ? pathByAddingMultiplePCName(f) : f);
                    if (isImageExtension(f)) list << f + QStringLiteral("_THINT") << f + QStringLiteral("_THSML");
                }
                if (list.size() >= kListSize) flushList();
                ++candidates;
            }
            page = next.get();
        }
    }
    if (stop_) {
        // A selection cut short has not seen the whole set: nothing is deleted.
        removeTempFolder(true);
        trace(QStringLiteral("Periodic cleanup stopped for user: %1 profile: %2").arg(user, profile));
        return;
    }
    flushList();
    {
        std::lock_guard l(stateMutex_);
        s_.cleanupFileIndex = index;
        s_.totalCleanupFileCount = candidates;
        s_.totalRows = total;
        s_.existCount = existCount;
        s_.dateCount = dateCount;
        s_.unlistedCandidates = unlisted;
    }
    trace(QStringLiteral("FINTUNING:Total Input file created %1 totalCount:%2 syncNACount Count %3 syncdateCount %4 "
                         "deleteListCount %5")
              .arg(index).arg(total).arg(existCount).arg(dateCount).arg(candidates));
    if (!updates.empty()) db->writeSyncDates(std::move(updates), profile, production);
    const double percentage = candidates > 0 ? double(candidates) * 100.0 / double(total) : 0.0;
    if (candidates > 0)
        trace(QStringLiteral("Percentage details : %1: %2: %3:").arg(candidates).arg(total).arg(percentage, 0, 'f', 6));
    if (index >= 0) {
        startSession(backupSet_);
        if (listFailed) {
            // A list that could not be written must not lead to a run over an older one.
            const QString msg = localize(QStringLiteral("Unable to delete the files Reason: %1"))
                                    .arg(localize(QStringLiteral("The list of files to delete could not be written.")));
            sessionWrite(msg);
            if (host_.onlineLog) {
                host_.onlineLog->appendOperationMessage(msg);
                host_.onlineLog->setOperationStatus(localize(QStringLiteral("Failure")));
            }
            removeTempFolder(true);
            finishSession();
        } else if (double(limit) >= percentage) {
            startDeleteFilesForPeriodicCleanup();
        } else {
            abortForPercentage(percentage, limit, candidates);
        }
    }
    removeCleanupList();
    trace(QStringLiteral("End  of periodic cleanup for user: %1 profile: %2").arg(user, profile));
}

void PeriodicCleanup::abortForPercentage(double percentage, qint64 limit, qint64 candidates) {
    removeTempFolder(true);
    trace(QStringLiteral("FINTUNING:Remove folder at path %1").arg(state().tempFolder));
    {
        std::lock_guard l(stateMutex_);
        s_.aborted = true;
    }
    const double rounded = std::round(percentage * 100.0) / 100.0;
    const QString msg = QString::asprintf(
        localize(QStringLiteral("Periodic Cleanup operation is aborted because the number of files considered for "
                                "cleanup is %.2f%% of the total files, which is more than %ld%% set by you. The total "
                                "number of files listed for deletion is %ld.\n"))
            .toUtf8()
            .constData(),
        rounded, long(limit), long(candidates));
    sessionWrite(msg);
    if (host_.onlineLog) {
        host_.onlineLog->appendOperationMessage(msg);
        host_.onlineLog->setOperationStatus(localize(QStringLiteral("Failure")));
    }
    finishSession();
}

// ------------------------------------------------------------ session log and record

void PeriodicCleanup::sessionWrite(const QString& text) {
    const State st = state();
    if (st.sessionLogPath.isEmpty()) return;
    ScopedUserFileAccess asUser(st.profile);
    FsIdentityGuard identity;
    cx::activitylog::WriteOptions o;
    o.fileMode = 0644;
    o.folderMode = 0755;
    QString error;
    if (!cx::activitylog::appendToFile(st.sessionLogPath, text.toUtf8(), o, &error))
        trace(QStringLiteral("Periodic cleanup session log not written: %1").arg(error));
}

void PeriodicCleanup::startSession(const QStringList& backupSet) {
    const QString folder = fill(QStringLiteral("SessionLogsNewFolderPath"), {s_.home});
    if (folder.isEmpty()) return;
    const QString path = folder + QStringLiteral("Archive Cleanup/") +
                         nowLocal().toString(QStringLiteral(" MM-dd-yyyy-HH-mm-ss"));
    {
        std::lock_guard l(stateMutex_);
        s_.sessionLogPath = path;
    }
    const QString header =
        localize(QStringLiteral("Starting Periodic cleanup for the Backup set:   \n%1\n")).arg(backupSet.join(QStringLiteral("; "))) +
        localize(QStringLiteral("\nUser name: %1  \n")).arg(s_.user);
    trace(header);
    sessionWrite(header);
    if (host_.onlineLog) {
        host_.onlineLog->setOperationStartTime(TvUtility::getSessionLogTime());
        const QString root = fill(QStringLiteral("RootUserFolder"), {s_.user});
        host_.onlineLog->setSessionPath(root + QStringLiteral("/SessionUpload/Sch"));
    }
}

void PeriodicCleanup::finishSession() {
    // One summary per cleaned account, whichever ending comes first.
    if (sessionFinished_) return;
    sessionFinished_ = true;
    const State st = state();
    const QDateTime end = nowLocal();
    const QString status = host_.onlineLog ? host_.onlineLog->operationStatus() : QString();
    const bool success = status == localize(QStringLiteral("Success")) || status == QLatin1String("Success");
    sessionWrite(success ? localize(QStringLiteral("\nOperation completed successfully"))
                         : localize(QStringLiteral("\nOperation failed")));
    const QString startTime = host_.onlineLog ? host_.onlineLog->operationStartTime() : QString();
    const QString endTime = TvUtility::getSessionLogTime();
    sessionWrite(localize(QStringLiteral("\nEnd Time: %1")).arg(endTime));

    const QString reference =
        QStringLiteral("Ref : Username - %1!!!%2!!!Computer Name : %3!!!%4!!!%5 Start Time : %6!!!%7 End Time : %8!!!")
            .arg(tarvexExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(st.user),
                 QStringLiteral("%1 Version: %2").arg(fill(QStringLiteral("ApplicationName"), {}), host_.applicationVersion),
                 host_.computerName ? host_.computerName() : QString(), status, kOpType, startTime, kOpType,
                 end.toString(QStringLiteral("MM-dd-yyyy-HH:mm:ss")));
    const QString logXmlFolder = fill(QStringLiteral("SessionLogsNewFolderPath"), {st.home}) + QStringLiteral("LOGXML");
    const QString dayName = end.toString(QStringLiteral("MM-dd-yyyy"));
    cx::activitylog::Record r;
    r.append(QStringLiteral("datetime"), end.toString(QStringLiteral("MM-dd-yyyy HH:mm:ss")));
    r.append(QStringLiteral("uname"), st.user);
    r.append(QStringLiteral("status"), localize(status));
    r.append(QStringLiteral("content"), reference, true);
    r.append(QStringLiteral("optype"), QStringLiteral("10"));
    r.append(QStringLiteral("lpath"), QStringLiteral("No File"), true);
    r.append(QStringLiteral("files"), QString::number(qulonglong(std::max<qint64>(st.totalCleanupFileCount, 0))));
    r.append(QStringLiteral("filesinsync"), QStringLiteral("0"));
    r.append(QStringLiteral("logfile"), st.sessionLogPath);
    r.append(QStringLiteral("logname"), dayName);
    r.append(QStringLiteral("duration"), TvUtility::getSessionDurationWithStartDateandEndDate(startTime, endTime));
    const QString dayFile = logXmlFolder + QLatin1Char('/') + dayName + QStringLiteral(".xml");
    {
        ScopedUserFileAccess asUser(st.profile);
        FsIdentityGuard identity;
        cx::activitylog::WriteOptions o;
        o.fileMode = 0644;
        o.folderMode = 0755;
        const auto result = cx::activitylog::appendRecord(dayFile, r, o);
        if (!result.ok) trace(QStringLiteral("Periodic cleanup record not written to %1: %2").arg(dayFile, result.error));
    }
    const QString recordText = cx::activitylog::serializeRecord(r, 0);
    {
        std::lock_guard l(stateMutex_);
        s_.lastDayFile = dayFile;
        s_.lastRecordText = recordText;
    }
    if (!host_.onlineLog) return;
    // The upload of the record and session file, unless the account is cancelled.
    QString machine = st.mpcName.isEmpty() && host_.machineName ? host_.machineName() : st.mpcName;
    if (machine.endsWith(QStringLiteral("_MAC"))) machine.chop(4);
    if (host_.isAccountCancelled && host_.isAccountCancelled(st.user)) return;
    const QVariantMap login = loginPlist();
    PeriodicCleanupOnlineLog::Upload up;
    up.user = st.user;
    up.serverName = login.value(QStringLiteral("serverName")).toString();
    up.newServerIP = login.value(QStringLiteral("serverIP")).toString();
    up.port = QStringLiteral("--port=%1").arg(host_.port ? host_.port(st.profile) : QString());
    up.executerPath = fill(userType_ == 1 || userType_ == 2 ? QStringLiteral("ExecuterPathDedupZeb")
                                                            : QStringLiteral("ExecuterPathZeb"),
                           {});
    if (host_.credential) {
        const QString loginUser = login.value(QStringLiteral("Username")).toString();
        up.password = host_.credential(loginUser, st.profile, 1);
        if (up.password.isEmpty()) up.password = host_.credential(loginUser, st.profile, 0);
        up.privateKey = host_.credential(loginUser, st.profile, 3);
    }
    up.isDefaultKey = host_.isDefaultKey && host_.isDefaultKey(st.user);
    const QString root = fill(QStringLiteral("RootUserFolder"), {st.user});
    host_.onlineLog->appendSessionUpload(up, recordText, root + QStringLiteral("/SessionUpload/%1/").arg(machine),
                                         QStringLiteral("/backup_restore_logs_do_not_delete/%1").arg(machine));
}

// ------------------------------------------------------------ deletion

void PeriodicCleanup::startDeleteFilesForPeriodicCleanup() {
    if (host_.onlineLog) host_.onlineLog->setOperationStatus(localize(QStringLiteral("Success")));
    {
        std::lock_guard l(stateMutex_);
        s_.filePendingForDelete = s_.cleanupFileIndex;
    }
    QString error = host_.accountStatusError ? host_.accountStatusError(s_.user, s_.profile) : QString();
    if (error.isEmpty()) {
        startDelete();
        return;
    }
    const qsizetype at = error.indexOf(QStringLiteral("Reason: "));
    if (at >= 0) error = error.mid(at + 8);
    trace(QStringLiteral("1:Unable to delete the files Reason: %1\n").arg(error));
    sessionWrite(localize(QStringLiteral("Unable to delete the files Reason: %1")).arg(error));
    if (host_.onlineLog) {
        host_.onlineLog->appendOperationMessage(QStringLiteral("Unable to delete the files Reason: %1").arg(error));
        host_.onlineLog->setOperationStatus(localize(QStringLiteral("Failure")));
    }
    trace(QStringLiteral("Periodic cleanup failed with script"));
    finishSession();
}

void PeriodicCleanup::startDelete() {
    const QVariantMap login = loginPlist();
    const QString server = login.value(s_.user).toString();
    const bool userEntry = login.contains(s_.user);
    const QString serverName = userEntry ? login.value(QStringLiteral("serverName")).toString() : QString();
    const QString serverIP = userEntry ? login.value(QStringLiteral("serverIP")).toString() : QString();
    const bool dedup = userType_ == 1 || userType_ == 2;
    const QString encodedKeyFile = fill(QStringLiteral("ApplicationRootFolderPath"), {}) + QLatin1Char('/') + s_.user +
                                   QStringLiteral("/P6R6V5T8Z9Q5V6J5TZFJ");
    const bool encoded = QFileInfo::exists(encodedKeyFile) && s_.user.size() > 0;
    const QString program = fill(dedup ? QStringLiteral("ExecuterPathDedupZeb") : QStringLiteral("ExecuterPathZeb"), {});
    while (!stop_) {
        const qint64 n = state().filePendingForDelete;
        if (n < 0) break;
        const QString folder = state().tempFolder;
        const QString list = folder + QStringLiteral("File_%1.txt").arg(n);
        if (folder.isEmpty() || !QFileInfo::exists(list)) {
            trace(QStringLiteral("Finetuning:TempPeriodicCleanupFilePath,deleteFilePath %1 not found").arg(list));
            // The session is ended as a failure and the run folder goes.
            const QString msg = localize(QStringLiteral("Unable to delete the files Reason: %1"))
                                    .arg(localize(QStringLiteral("The list of files to delete was not found.")));
            sessionWrite(msg);
            if (host_.onlineLog) {
                host_.onlineLog->appendOperationMessage(msg);
                host_.onlineLog->setOperationStatus(localize(QStringLiteral("Failure")));
            }
            {
                std::lock_guard l(stateMutex_);
                s_.filePendingForDelete = -1;
            }
            removeTempFolder(true);
            finishSession();
            return;
        }
        {
            // What this list asked for: the names the utility reports back map onto them.
            listed_.clear();
            QFile f(list);
            if (f.open(QIODevice::ReadOnly))
                for (const QString& l : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')))
                    if (!l.isEmpty()) listed_.insert(l);
        }
        const QString user = login.value(QStringLiteral("Username")).toString();
        const QString password = host_.credential ? host_.credential(user, s_.profile, 1) : QString();
        const QString passwordArg = password.isEmpty() ? QString() : QStringLiteral("--password-file=") + password;
        const bool defaultKey = host_.isDefaultKey && host_.isDefaultKey(s_.user);
        const QString key = (!defaultKey && host_.credential) ? host_.credential(user, s_.profile, 3) : QString();
        const QString keyArg = key.isEmpty() ? QString() : QStringLiteral("--pvt-key=") + key;
        const QString proxy = host_.proxyArgument ? host_.proxyArgument() : QString();
        const QString port = QStringLiteral("--port=%1").arg(host_.port ? host_.port(s_.profile) : QString());
        const QString errorFile = folder + QStringLiteral("ErrorData_%1.txt").arg(n);
        const QString outputFile = folder + QStringLiteral("OutputData_%1.txt").arg(n);
        const QString argFile = folder + QStringLiteral("ArgData_%1.txt").arg(n);
        QStringList args;
        if (dedup)
            args << QStringLiteral("--delete-items") << QStringLiteral("--encode") << QStringLiteral("--xml-output")
                 << passwordArg << keyArg
                 << QStringLiteral("--device-id=%1").arg(host_.deviceId ? host_.deviceId(s_.user) : QString())
                 << QStringLiteral("--files-from=%1").arg(list) << proxy;
        else
            args << QStringLiteral("--delete-items") << QStringLiteral("--no-relative")
                 << (encoded ? QStringLiteral("--encode") : QString()) << passwordArg << keyArg
                 << QStringLiteral("--files-from=%1").arg(list) << proxy;
        args << QStringLiteral("--e=%1").arg(errorFile) << QStringLiteral("--o=%1").arg(outputFile) << port
             << (dedup ? QStringLiteral("%1@%2::home/").arg(s_.user, server)
                       : QStringLiteral("%1@%2::tarvex/").arg(s_.user.toLower(), server));
        if (!encoded) args.removeAll(passwordArg);
        // Secrets never reach the argument file: the runner hands them over in files of its own.
        DeleteRunRequest req;
        for (const QString& a : args) {
            if (a.isEmpty()) continue;
            if (a.startsWith(QLatin1String(cx::transfer::kPasswordFilePrefix))) req.passwordArgument = a;
            else if (a.startsWith(QLatin1String(cx::transfer::kPvtKeyPrefix))) req.privateKeyArgument = a;
            else req.arguments << a;
        }
        QString writeError;
        if (!cx::transfer::writeArgumentFile(argFile, req.arguments, &writeError)) {
            const QString msg = localize(QStringLiteral("Unable to delete the files Reason: %1")).arg(writeError);
            trace(QStringLiteral("Periodic cleanup failed for file path %1: %2").arg(list, writeError));
            sessionWrite(msg);
            if (host_.onlineLog) {
                host_.onlineLog->appendOperationMessage(msg);
                host_.onlineLog->setOperationStatus(localize(QStringLiteral("Failure")));
            }
            {
                std::lock_guard l(stateMutex_);
                s_.filePendingForDelete = n - 1;
            }
            deleteFilesFromCleanupTables(false);
            break;
        }
        req.arguments << argFile;
        req.program = program;
        req.outputFile = outputFile;
        req.errorFile = errorFile;
        if (!serverName.isEmpty() && !serverIP.isEmpty()) {
            req.serverName = serverName;
            req.serverIP = serverIP;
        }
        trace(QStringLiteral("Periodic cleanup started for file path %1").arg(list));
        const DeleteRunResult result = host_.runDelete ? host_.runDelete(req) : DeleteRunResult{{}, QStringLiteral("no runner")};
        {
            std::lock_guard l(stateMutex_);
            s_.filePendingForDelete = n - 1;
        }
        const bool ok = evaluateRun(result, list);
        deleteFilesFromCleanupTables(ok);
        if (!ok) break;
    }
    if (stop_ && state().filePendingForDelete >= 0) {
        if (host_.onlineLog) host_.onlineLog->setOperationStatus(localize(QStringLiteral("Failure")));
        finishSession();
    }
    trace(QStringLiteral("Periodic cleanup finished %1").arg(state().filePendingForDelete));
    removeTempFolder(false);
}

QString PeriodicCleanup::getErrorDescriptionFor(const QString& error, const std::function<QString(const QString&)>& localize) {
    static const QList<QPair<QStringList, QString>> table{
        {{"cxzeb: getaddrinfo"}, "Reason: nodename nor servname provided, or not known"},
        {{"Network is unreachable"}, "Reason: Network is unreachable"},
        {{"Network is down"}, "Reason: Network is down"},
        {{"Operation timed out", "io timeout after"}, "Reason: Operation timed out"},
        {{"connection refused"}, "Reason: Connection refused"},
        {{"unable to process the request"}, "Reason: Unable to process the request"},
        {{"account has been cancelled"}, "Reason: Account has been cancelled."},
        {{"Invalid device id"}, "Reason: Failed to get the device information."},
        {{"account has been expired"}, "Reason: Account has been expired."},
        {{"password mismatch"}, "Reason: Username or password mismatch."},
        {{"encryption verification failed"}, "Reason: Encryption verification failed."},
        {{"Unable to perform the restore operation.\nReason: Device is deleted/removed."}, "DEVICE"},
        {{"account is under maintenance"}, "Reason: Account is under maintenance."},
        {{"account has been blocked"}, "Reason: Account has been blocked."},
    };
    auto loc = [&](const QString& t) { return localize ? localize(t) : t; };
    for (const auto& [keysFor, reason] : table)
        for (const QString& k : keysFor)
            if (error.contains(k, Qt::CaseInsensitive)) {
                if (reason == QLatin1String("DEVICE"))
                    return loc(QStringLiteral("Reason: %1.")).arg(QStringLiteral("Device deleted or removed from account"));
                return loc(reason);
            }
    return QString();
}

QStringList PeriodicCleanup::parsePeriodicDeleteErrorOperation(const QString& error) {
    QStringList gone;
    for (const QString& line : error.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("IOERROR"))) continue;
        const qsizetype reason = line.indexOf(QStringLiteral("Reason:"));
        if (reason < 0) continue;
        if (!line.mid(reason + 7).trimmed().startsWith(QLatin1String("No such file or directory"))) continue;
        const QString before = line.left(reason);
        const qsizetype open = before.indexOf(QLatin1Char('['));
        const qsizetype close = before.lastIndexOf(QLatin1Char(']'));
        if (open < 0 || close <= open) continue;
        gone << before.mid(open + 1, close - open - 1);
    }
    return gone;
}

QString PeriodicCleanup::dropFirstComponent(const QString& serverPath) const {
    QStringList parts = serverPath.mid(1).split(QLatin1Char('/'));
    if (!parts.isEmpty()) parts.removeFirst();
    return QLatin1Char('/') + QDir::cleanPath(parts.join(QLatin1Char('/')));
}

bool PeriodicCleanup::parsePeriodicDeleteOperation(const QString& output, QStringList* deleted) {
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (line.isEmpty()) continue;
        DeleteHandlerData rec;
        if (TvSYNCParser::ParseLineStrHandlerColumanOption(line, &rec, 4) != 0) continue;
        if (line.contains(QLatin1String("deleted")) && !line.contains(QLatin1String("tot_items_deleted")) &&
            rec.operationStatus() == QLatin1String("deleted")) {
            const QString name = (userType_ == 1 || userType_ == 2) ? dropFirstComponent(rec.fileName()) : rec.fileName();
            if (deleted) *deleted << rec.fileName();
            trace(localize(QStringLiteral("Deleted [%1] File: %2")).arg(TvUtility::getSessionLogTime().toUpper(), name));
            continue;
        }
        trace(rec.operationStatus());
        return false;
    }
    return true;
}

bool PeriodicCleanup::evaluateRun(const DeleteRunResult& result, const QString& listPath) {
    // Items the utility reports as deleted are gone, whatever else the run met.
    QStringList gone;
    if (!result.output.isEmpty()) {
        parsePeriodicDeleteOperation(result.output, &gone);
        if (result.error.isEmpty()) trace(QStringLiteral("Periodic cleanup succesfully for file path %1").arg(listPath));
    }
    bool ok = true;
    if (!result.error.isEmpty()) {
        if (result.error.contains(QLatin1String("account has been cancelled"), Qt::CaseInsensitive) &&
            host_.markAccountCancelled)
            host_.markAccountCancelled(s_.user);
        gone << parsePeriodicDeleteErrorOperation(result.error);
        trace(QStringLiteral("Unable to delete the files Reason: %1").arg(result.error));
        const QString reason = getErrorDescriptionFor(result.error, host_.localize);
        QString msg;
        if (!reason.isEmpty()) {
            msg = localize(QStringLiteral("Unable to delete the files %1")).arg(reason);
            ok = false;
        } else {
            msg = localize(QStringLiteral("Unable to delete the files Reason: %1")).arg(result.error);
        }
        sessionWrite(msg);
        if (host_.onlineLog) {
            host_.onlineLog->appendOperationMessage(msg);
            host_.onlineLog->setOperationStatus(localize(QStringLiteral("Failure")));
        }
        trace(QStringLiteral("Periodic cleanup failed for file path %1").arg(listPath));
    }
    for (const QString& g : gone) deletedFolders_ += g + QLatin1Char('\n');
    return ok;
}

void PeriodicCleanup::deleteFilesFromCleanupTables(bool ok) {
    const bool production = userType_ == 0;
    const QString lead = QLatin1Char('/') + s_.mpcName + QLatin1Char('/');
    QStringList local;
    for (const QString& line : deletedFolders_.split(QLatin1Char('\n'))) {
        if (line.isEmpty()) continue;
        QString p = line.startsWith(QLatin1Char('/')) ? line : QLatin1Char('/') + line;
        if (production) {
            if (p.startsWith(lead)) p = p.mid(lead.size() - 1);
        } else if ((userType_ == 1 || userType_ == 2) && !listed_.contains(p)) {
            // The utility names deduplicated items below the device's own root.
            p = dropFirstComponent(p);
        }
        local << p;
    }
    deletedFolders_.clear();
    if (!local.isEmpty()) {
        auto db = openDatabase(s_.user, s_.profile);
        if (db) db->removeDeleted(local, s_.profile, production, s_.mpcName);
        QString block;
        for (const QString& p : local) {
            const QString line = QStringLiteral("Deleted [%1] File: %2").arg(TvUtility::getSessionLogTime().toUpper(), p);
            trace(line);
            block += localize(QStringLiteral("Deleted [%1] File: %2")).arg(TvUtility::getSessionLogTime().toUpper(), p) +
                     QLatin1Char('\n');
            if (host_.onlineLog) host_.onlineLog->appendOperationMessage(line);
        }
        sessionWrite(block);
    }
    if (!ok || state().filePendingForDelete < 0) finishSession();
}

}  // namespace cx::core
