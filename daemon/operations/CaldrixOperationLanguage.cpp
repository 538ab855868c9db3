#include "daemon/operations/CaldrixOperationLanguage.h"

#include <QElapsedTimer>
#include <QHash>
#include <mutex>

#include "common/platform/Clock.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/TvUtility+Formatting.h"

namespace cx::operations {
namespace {

constexpr qint64 kKeepMs = 1000;

std::mutex gMutex;
QHash<QString, QString> gTexts;
QElapsedTimer gTextsAge;

std::mutex gTimeMutex;
qint64 gTimeSecond = 0;
QString gTime;

}  // namespace

QString operationLanguageString(const QString& english) {
    std::lock_guard<std::mutex> g(gMutex);
    if (!gTextsAge.isValid() || gTextsAge.elapsed() > kKeepMs) {
        gTexts.clear();
        gTextsAge.start();
    }
    auto it = gTexts.constFind(english);
    if (it != gTexts.cend()) return *it;
    const QString text = loadLanguageString(english);
    gTexts.insert(english, text);
    return text;
}

QString operationSessionLogTime() {
    // The second of the clock the text is formatted from, so a test clock keys it too.
    const qint64 second = cx::platform::Clock::instance().nowMs() / 1000;
    std::lock_guard<std::mutex> g(gTimeMutex);
    if (second != gTimeSecond || gTime.isEmpty()) {
        gTime = TvUtility::getSessionLogTime();
        gTimeSecond = second;
    }
    return gTime;
}

}  // namespace cx::operations
