#pragma once
// An account on the stand-in transfer utility for daemon runs in a Sandbox:
// the utility where the path table names it (with its server state beside it),
// the account with its password, what a sign-in leaves in the profile's home
// (login details, the encoded password file), and a backup set of small files.
// Call before the daemon starts: it rewrites the sandbox's path table.
#include <QString>
#include <QStringList>

namespace cx::test {

class Sandbox;

struct StandInAccount {
    QString user;
    QString profile;             // a sandbox user, or "root"
    QString password = QStringLiteral("Ann-S3cret-Pw");
    int files = 3;               // in <home>/Docs
    QStringList faultRules;      // stand-in fault rules, e.g. "* stall"

    bool install(Sandbox& box, QString* error = nullptr);
    // The stand-in's admin tool on this account's server state; true on exit 0.
    bool admin(const QStringList& args, QString* out = nullptr) const;
    // Files stored for the account on the server (the uploaded session logs left out).
    int serverFiles() const;
    // A local folder as the server keeps it (below the computer's folder); ""
    // when nothing of it is stored.
    QString serverFolder(const QString& tree) const;
    QString utility, stateRoot, runLog;
};

}  // namespace cx::test
