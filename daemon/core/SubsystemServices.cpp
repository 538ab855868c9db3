#include "daemon/core/SubsystemServices.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "daemon/core/DaemonTrace.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

namespace cx::core {

void traceNoService(const char* operation, const QVariantList& arguments) {
    const QString args = QString::fromUtf8(
        QJsonDocument(QJsonArray::fromVariantList(arguments)).toJson(QJsonDocument::Compact));
    daemonTrace(QStringLiteral("%1 %2: not available in this daemon yet")
                    .arg(QLatin1String(operation), cx::foundation::maskCredentialsInText(args)));
}

void ServiceBase::unavailable(const char* operation, const QVariantList& arguments) const {
    traceNoService(operation, arguments);
}

}  // namespace cx::core
