#include "daemon/remote/DashboardLogs.h"

#include <sys/stat.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QMap>

#include "common/TransportEncoding.h"
#include "daemon/foundation/LogNode.h"
#include "daemon/foundation/TvXMLParserController.h"
#include "daemon/oplogs/CaldrixOperationLogsController.h"

namespace cx::remote {

namespace {

QString attr(const QString& v) {
    QString s = v.toHtmlEscaped();
    return s.replace(QLatin1Char('\''), QStringLiteral("&apos;"));
}

bool isBackupKind(int kind) { return kind == 1 || kind == 2 || kind == 13 || kind == 14 || kind == 19 || kind == 20; }

// "MM-dd-yyyy HH:mm:ss" as a comparable wall-clock value (yyyyMMddHHmmss); -1 when it is not one.
// Read by hand: a format parse and a time-zone conversion per record cost more than the rest.
qint64 wallClockKey(const QString& text) {
    if (text.size() != 19 || text[2] != QLatin1Char('-') || text[5] != QLatin1Char('-') || text[10] != QLatin1Char(' ') ||
        text[13] != QLatin1Char(':') || text[16] != QLatin1Char(':'))
        return -1;
    auto num = [&](int at, int len) {
        int v = 0;
        for (int i = at; i < at + len; ++i) {
            const QChar c = text[i];
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return -1;
            v = v * 10 + (c.unicode() - '0');
        }
        return v;
    };
    const int mo = num(0, 2), d = num(3, 2), y = num(6, 4), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
    if (mo < 0 || d < 0 || y < 0 || h < 0 || mi < 0 || se < 0 || !QDate::isValid(y, mo, d) || !QTime::isValid(h, mi, se)) return -1;
    return ((((qint64(y) * 100 + mo) * 100 + d) * 100 + h) * 100 + mi) * 100 + se;
}

qint64 wallClockKey(const QDateTime& t) {
    const QDate d = t.date();
    const QTime c = t.time();
    return ((((qint64(d.year()) * 100 + d.month()) * 100 + d.day()) * 100 + c.hour()) * 100 + c.minute()) * 100 + c.second();
}

}  // namespace

int getAlertCodeForAlert(const QString& alert) {
    static const QList<QPair<int, QStringList>> table{
        {103, {"there are no files to backup", "there are no items found in the backup set"}},
        {104, {"account has been cancelled", "has been canceled"}},
        {105, {"account is under maintenance", "under maintenance"}},
        {106, {"account has been blocked"}},
        {107, {"account has been expired"}},
        {108,
         {"write permission is denied to local destination",
          "destination volume has been ejected or lack proper permissions. please choose another volume",
          "destination volume has been ejected or lacks proper permission. choose another volume to continue.",
          "load the disk"}},
        {109, {"destination drive is not connected"}},
        {110, {"destination wi-fi device is not connected"}},
        {111, {"backup engine on this computer has stopped"}},
        {112,
         {"ensure that you do not have an intermittent internet connection",
          "check if you have granted the necessary privileges on local firewall settings for it to run correctly"}},
        {201, {"show desktop notification option is not selected"}},
        {202, {"start the missed backup when computer is turned on option is not selected"}},
        {203, {"there are no scheduled jobs"}},
        {101, {"the most common reason for a scheduled backup not to take place is that the computer is shut down at the time of schedule"}},
        {102, {"you have not scheduled any backups. to protect your data automatically, we recommend you to schedule your important files / folders backup"}},
        {100, {"some files / folders could not be backed up due to an unexpected error"}},
        {113, {"password mismatch"}},
    };
    const QString lower = alert.toLower();
    for (const auto& [code, texts] : table)
        for (const QString& t : texts)
            if (lower.contains(t)) return code;
    return 100;
}

QString logEntryText(const LogNode& r, const QString& profile, const QString& sessionMpc) {
    const int kind = r.optype.toInt();
    QString s = QStringLiteral("<item optype=\"%1\" datetime=\"%2\" duration=\"%3\" status=\"%4\" files=\"%5\" type=\"%6\"")
                    .arg(attr(kind == 7 ? QStringLiteral("Continuous Data Protection") : cx::oplogs::getOpName(kind)), attr(r.datetime),
                         attr(r.duration), attr(r.status), attr(r.files), attr(r.optype));
    if (isBackupKind(kind)) {
        s += QStringLiteral(" size=\"%1\"").arg(attr(r.size));
        if (!r.alert.isEmpty()) s += QStringLiteral(" alert=\"%1\"").arg(getAlertCodeForAlert(r.alert));
        s += QStringLiteral(" bkpfiles=\"%1\"").arg(attr(r.backedupfiles));
    }
    s += QStringLiteral(" filename=\"%1\" mpc=\"%2\"")
             .arg(attr(r.logfile.section(QLatin1Char('/'), -1)), attr(r.mpc.isEmpty() ? sessionMpc : r.mpc));
    if (!r.lpath.isEmpty() && r.lpath != QLatin1String("No File")) s += QStringLiteral(" lpath=\"%1\"").arg(attr(r.lpath));
    s += QStringLiteral(" prof=\"%1\"/>\r\n").arg(attr(profile));
    return s;
}

QStringList fetchLogsForProfile(const QString& folder, const QString& user, const QString& profile,
                                const QString& sessionMpc, const QDateTime& now) {
    QStringList out;
    const QDateTime cutoff = now.addDays(-30);
    const qint64 cutoffKey = wallClockKey(cutoff);
    const qint64 cutoffSecs = cutoff.toSecsSinceEpoch();
    const QDir dir(folder);
    for (const QFileInfo& fi : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        if (fi.isSymLink()) continue;
        // Records carry their write time, so a file last written before the
        // cut-off holds none that counts (compared in UTC: no zone lookups).
        struct stat st {};
        if (::lstat(QFile::encodeName(fi.filePath()).constData(), &st) != 0 || qint64(st.st_mtime) < cutoffSecs) continue;
        QFile f(fi.filePath());
        // Day files are small; a huge one is not read at all.
        if (f.size() > (64LL << 20) || !f.open(QIODevice::ReadOnly)) continue;
        const LogParseOperation parse(f.readAll(), nullptr);
        if (!parse.parsedData()) continue;
        for (const LogNode& r : *parse.parsedData()) {
            const qint64 when = wallClockKey(r.datetime);
            if (when < 0 || when < cutoffKey) continue;
            if (!r.uname.isEmpty() && r.uname.compare(user, Qt::CaseInsensitive) != 0) continue;
            out << logEntryText(r, profile, sessionMpc);
        }
    }
    return out;
}

QStringList adjustLogs(const QList<QPair<QString, QStringList>>& perProfile, int max) {
    QList<QPair<QString, QStringList>> work;
    for (const auto& p : perProfile)
        if (!p.second.isEmpty()) work << p;
    QStringList result;
    while (max > 0 && !work.isEmpty()) {
        std::stable_sort(work.begin(), work.end(), [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
        const int share = max / int(work.size());
        if (share == 0) break;
        int spare = 0;
        QList<QPair<QString, QStringList>> left;
        for (auto& p : work) {
            if (p.second.size() <= share) {
                result << p.second;
                spare += share - int(p.second.size());
            } else {
                result << p.second.mid(0, share);
                left << QPair<QString, QStringList>{p.first, p.second.mid(share)};
            }
        }
        work = left;
        max = spare;
    }
    return result;
}

QByteArray gzip(const QByteArray& data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    QByteArray out;
    out.resize(int(deflateBound(&zs, uLong(data.size()))) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(qsizetype(zs.total_out));
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? out : QByteArray();
}

std::optional<QByteArray> gunzip(const QByteArray& data, qint64 maxBytes) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = uInt(data.size());
    QByteArray out;
    char buf[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buf, qsizetype(sizeof buf - zs.avail_out));
        if (out.size() > maxBytes) {
            rc = Z_MEM_ERROR;
            break;
        }
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated input
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

QString logQueueData(const QString& joined) {
    if (joined.isEmpty()) return QStringLiteral("\r\n");
    return cx::transport::base64EncodeData(gzip(joined.toUtf8()));
}

}  // namespace cx::remote
