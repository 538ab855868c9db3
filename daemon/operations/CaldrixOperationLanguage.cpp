#include "daemon/operations/CaldrixOperationLanguage.h"

#include <QElapsedTimer>
#include <QHash>
#include <ctime>
#include <mutex>

#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/TvUtility+Formatting.h"

namespace cx::operations {
namespace {

constexpr qint64 kKeepMs = 1000;

std::mutex gMutex;
QHash<QString, QString> gTexts;
QElapsedTimer gTextsAge;

std::mutex gTimeMutex;
std::time_t gTimeSecond = 0;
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
    const std::time_t second = std::time(nullptr);
    std::lock_guard<std::mutex> g(gTimeMutex);
    if (second != gTimeSecond || gTime.isEmpty()) {
        gTime = TvUtility::getSessionLogTime();
        gTimeSecond = second;
    }
    return gTime;
}

}  // namespace cx::operations
