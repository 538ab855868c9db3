#pragma once
// The dashboard's list of recent activity-log records: entries of the last 30
// days from a profile's LOGXML day files, at most 500 shared out among the
// user's profiles, with the alert codes of their alert texts; the polling
// flow sends the joined entries gzip-compressed, Base64- and transport-encoded.
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

struct LogNode;

namespace cx::remote {

int getAlertCodeForAlert(const QString& alert);
// "<item optype=... prof=.../>\r\n" (attribute values XML-escaped).
QString logEntryText(const LogNode& record, const QString& profile, const QString& sessionMpc);
// The profile's entries in reading order; records of the user (any case) or
// without a user name, dated no earlier than 30 days before now.
QStringList fetchLogsForProfile(const QString& logXmlFolder, const QString& user, const QString& profile,
                                const QString& sessionMpc, const QDateTime& now);
// At most `max` entries shared out among the profiles (smallest first; what a
// profile leaves of its share goes round again; the rounding remainder is not given out).
QStringList adjustLogs(const QList<QPair<QString, QStringList>>& perProfile, int max);
// The "Log" item's data before the queue's transport encoding: Base64 of the
// gzip of the text, or "\r\n" when there is no entry.
QString logQueueData(const QString& joined);
// gzip and its bounded inverse (none when larger than maxBytes or not gzip).
QByteArray gzip(const QByteArray& data);
std::optional<QByteArray> gunzip(const QByteArray& data, qint64 maxBytes = 64LL << 20);

}  // namespace cx::remote
