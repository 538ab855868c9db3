#include "daemon/operations/CaldrixOperationDataModel.h"

#include <QMetaType>

namespace cx::operations {

qint64 intValue(const QVariant& v, qint64 fallback) {
    if (!v.isValid() || v.isNull()) return fallback;
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool() ? 1 : 0;
    case QMetaType::Double:
    case QMetaType::Float: return static_cast<qint64>(v.toDouble());
    case QMetaType::QString: {
        // Like integerValue of a text: leading blanks, an optional sign, the digits.
        const QString t = v.toString().trimmed();
        qsizetype i = 0;
        if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) ++i;
        while (i < t.size() && t[i].isDigit()) ++i;
        bool ok = false;
        const qint64 n = t.left(i).toLongLong(&ok);
        return ok ? n : 0;
    }
    default: {
        bool ok = false;
        const qint64 n = v.toLongLong(&ok);
        return ok ? n : fallback;
    }
    }
}

bool boolValue(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return false;
    if (v.typeId() == QMetaType::QString) {
        const QString t = v.toString().trimmed().toLower();
        return t.startsWith(u'y') || t.startsWith(u't') || intValue(v) != 0;
    }
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    return intValue(v) != 0;
}

bool isBackupType(int t) { return t == EOnlineBackupOperation || t == ELocalBackupOperation; }
bool isRestoreType(int t) { return t == EOnlineRestoreOperation || t == ELocalRestoreOperation; }
bool isOnlineType(int t) { return t == EOnlineBackupOperation || t == EOnlineRestoreOperation; }

QString operationNameForTrace(int t) {
    static const char* names[] = {"OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore"};
    return t >= 0 && t <= 3 ? QString::fromLatin1(names[t]) : QString();
}

QString traceNameForDetailedType(int t) {
    static const char* names[] = {"OnlineBackupOp",       "OnlineBackupNetworkDriveOp", "OnlineRestoreOp",
                                  "OnlineRestoreTrashOp", "OnlineRestoreSearchOp",      "OnlineRestoreSnapShotOp",
                                  "ERestoreVersionOp",    "ERestoreVersionTrashOp",     "LocalBackupOp",
                                  "LocalBackupWifiOp",    "LocalBackupExpressDriveOp",  "LocalRestoreOp",
                                  "LocalRestoreSearchOp", "ExpressRestoreOp",           "ExpressRestoreSearchOp"};
    return t >= 0 && t <= 14 ? QString::fromLatin1(names[t]) : QString();
}

bool isValidRequest(const QVariantMap& d, QString* why) {
    auto fail = [&](const QString& w) {
        if (why) *why = w;
        return false;
    };
    if (d.value("userName").toString().isEmpty()) return fail(QStringLiteral("the request names no user"));
    if (d.value("profileName").toString().isEmpty()) return fail(QStringLiteral("the request names no profile"));
    const qint64 type = intValue(d.value("operationType"), -1);
    if (type < 0 || type > 3) return fail(QStringLiteral("unknown operation type"));
    const qint64 detailed = intValue(d.value("operationDetailedType"), -1);
    if (detailed < 0 || detailed > 14) return fail(QStringLiteral("unknown operation detailed type"));
    // A detailed type of the other family would run one kind of job on the other's files.
    const bool detailedIsRestore = (detailed >= 2 && detailed <= 7) || detailed >= 11;
    if (detailedIsRestore != isRestoreType(static_cast<int>(type)))
        return fail(QStringLiteral("operation detailed type does not match the operation type"));
    const qint64 start = intValue(d.value("operationStartType"), 0);
    if (start < 0 || start > 3) return fail(QStringLiteral("unknown operation start type"));
    const QVariant data = d.value("operationData");
    if (data.isValid() && !data.isNull() && data.typeId() != QMetaType::QVariantMap)
        return fail(QStringLiteral("operationData is not a dictionary"));
    return true;
}

}  // namespace cx::operations

QStringList CaldrixOperationDataModel::operationSet() const {
    std::lock_guard<std::mutex> g(mutex_);
    return operationSet_;
}
void CaldrixOperationDataModel::setOperationSet(const QStringList& set) {
    std::lock_guard<std::mutex> g(mutex_);
    operationSet_ = set;
}
QVariantMap CaldrixOperationDataModel::operationExtraData() const {
    std::lock_guard<std::mutex> g(mutex_);
    return operationExtraData_;
}
void CaldrixOperationDataModel::setOperationExtraData(const QVariantMap& data) {
    std::lock_guard<std::mutex> g(mutex_);
    operationExtraData_ = data;
}
void CaldrixOperationDataModel::addOperationExtraDataKey(const QString& key) {
    std::lock_guard<std::mutex> g(mutex_);
    operationExtraData_.insert(key, 1);
}

bool CaldrixOperationDataModel::transitionFromActiveState(int to) {
    int s = operationCurrentState_.load();
    while (s == EOperationRunning || s == EOperationPaused) {
        if (operationCurrentState_.compare_exchange_weak(s, to)) return true;
    }
    return false;
}
