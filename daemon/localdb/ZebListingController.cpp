#include "daemon/localdb/ZebListingController.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <thread>

#include "common/SafeNames.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/localdb/LocalCxDatabaseWrapper.h"

namespace cx::localdb {

namespace {

// Collects the one answer of the wrapper's query.
struct ListingAnswer : LocalQueryDelegate {
    void queryFinishedWithOutput(const QVariant& o) override {
        output = o;
        answered = true;
    }
    void queryFailedWithError(const QString& e) override {
        error = e;
        failed = true;
    }
    QVariant output;
    QString error;
    bool answered = false, failed = false;
};

}  // namespace

QString ZebListingController::removeLeadTrailSlash(QString path) {
    while (path.contains(QLatin1String("//"))) path.replace(QLatin1String("//"), QLatin1String("/"));
    if (path.startsWith(u'/')) path.remove(0, 1);
    if (path.endsWith(u'/')) path.chop(1);
    return path;
}

QString ZebListingController::listingResponse(const QVariant& rows, bool pollingFlow) {
    if (!rows.isValid() || rows.typeId() != QMetaType::QVariantList) return QStringLiteral("ERROR");
    QString text;
    QJsonArray array;
    for (const QVariant& v : rows.toList()) {
        const QVariantMap row = v.toMap();
        const QString type = row.value(QStringLiteral("FileType")).toString() == QLatin1String("D") ? QStringLiteral("d")
                                                                                                      : QStringLiteral("f");
        QString name = row.value(QStringLiteral("FileName")).toString();
        while (name.endsWith(u'/')) name.chop(1);
        name = name.section(u'/', -1);
        if (pollingFlow) {
            // Names are the user's: they never break the item apart.
            text += QStringLiteral("<item type=\"%1\" name=\"%2\"/>\r\n")
                        .arg(type, name.toHtmlEscaped().replace(u'\'', QLatin1String("&apos;")));
        } else {
            array.append(QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("name"), name}});
        }
    }
    return pollingFlow ? text : QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

ZebListingController::~ZebListingController() {
    if (thread_.joinable()) thread_.join();
}

void ZebListingController::startListing(bool) {
    if (thread_.joinable()) thread_.join();
    const QString relative = root_ == QLatin1String("root") ? QString() : removeLeadTrailSlash(root_);
    struct Job {
        std::weak_ptr<ListingDelegate> delegate;
        QString drive, user;
        bool dedup;
        void answer(const QString& text) const {
            if (auto d = delegate.lock()) d->setListingResponseString(text);
        }
    };
    // The thread works on copies; the channel is reached only while it exists.
    thread_ = std::thread([self = Job{delegate_, drive_, user_, dedup_}, relative] {
        auto trace = [](const QString& t) { TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(t, true); };
        const QString folder = self.drive.isEmpty() || !cx::isSafePathComponent(self.user)
                                   ? QString()
                                   : cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("LDBLocalFolder")),
                                                                     {self.drive, self.user});
        // ".." would leave the listed backup: such a request lists nothing.
        if (folder.isEmpty() || relative.split(u'/').contains(QStringLiteral(".."))) {
            trace(QStringLiteral("Remote queryFailedWithError %1").arg(QStringLiteral("invalid listing request")));
            self.answer(QStringLiteral("###"));
            return;
        }
        LocalCxDatabaseWrapper db;
        db.setIsDedupServer(self.dedup);
        QString why;
        if (!db.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, self.user, true, &why)) {
            trace(QStringLiteral("Remote queryFailedWithError %1").arg(why));
            self.answer(QStringLiteral("###"));
            return;
        }
        auto result = std::make_shared<ListingAnswer>();
        db.setDelegate(result);
        db.fetchChildrenForPath(relative);
        db.closeDatabase();
        if (result->failed) {
            trace(QStringLiteral("Remote queryFailedWithError %1").arg(result->error));
            self.answer(QStringLiteral("###"));
            return;
        }
        const bool polling = [&] {
            auto d = self.delegate.lock();
            return d && d->shouldFollowPollingFlow();
        }();
        self.answer(listingResponse(result->answered ? result->output : QVariant(), polling));
    });
}

}  // namespace cx::localdb
