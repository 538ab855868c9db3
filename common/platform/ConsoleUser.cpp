#include "common/platform/ConsoleUser.h"

#include <utmpx.h>

#include <QFile>

#include "common/platform/UserDatabase.h"

namespace cx::platform {
namespace {

bool overridden(QString* name) {
    const QByteArray env = qgetenv("CALDRIX_CONSOLE_USER_FILE");
    if (env.isEmpty()) return false;
    QFile f(QString::fromLocal8Bit(env));
    *name = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readLine()).trimmed() : QString();
    return true;
}

QString fromLogind() {
    QFile f("/run/systemd/seats/seat0");
    if (!f.open(QIODevice::ReadOnly)) return {};
    while (!f.atEnd()) {
        const QByteArray line = f.readLine().trimmed();
        if (line.startsWith("ACTIVE_UID=")) {
            bool ok = false;
            const uint uid = line.mid(11).toUInt(&ok);
            if (!ok) return {};
            const auto rec = UserDatabase::byUid(uid);
            return rec ? rec->name : QString();
        }
    }
    return {};
}

// Graphical logins record a display (":0") as their line.
QString fromUtmp(const char* file) {
    QString display, any;
    utmpxname(file);
    setutxent();
    while (utmpx* u = getutxent()) {
        if (u->ut_type != USER_PROCESS) continue;
        const QString user = QString::fromLocal8Bit(u->ut_user, static_cast<int>(strnlen(u->ut_user, sizeof u->ut_user)));
        if (QByteArray(u->ut_line, static_cast<int>(strnlen(u->ut_line, sizeof u->ut_line))).startsWith(":")) display = user;
        any = user;
    }
    endutxent();
    return display.isEmpty() ? any : display;
}

}  // namespace

QString ConsoleUser::current() {
    QString name;
    if (overridden(&name)) return name;
    name = fromLogind();
    if (!name.isEmpty()) return name;
    return fromUtmp(_PATH_UTMPX);
}

QString ConsoleUser::lastLoggedIn() {
    const QByteArray env = qgetenv("CALDRIX_LAST_CONSOLE_USER_FILE");
    if (!env.isEmpty()) {
        QFile f(QString::fromLocal8Bit(env));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readLine()).trimmed() : QString();
    }
    if (!qEnvironmentVariableIsEmpty("CALDRIX_CONSOLE_USER_FILE")) return {};
    return fromUtmp(_PATH_WTMPX);
}

}  // namespace cx::platform
