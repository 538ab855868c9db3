#pragma once
// Who sits at the machine: the user of logind's active seat0 session, else the
// user of the graphical utmp login. CALDRIX_CONSOLE_USER_FILE names a file whose
// first line is the console user (read at every call; a missing or empty file
// means nobody) for tests and the sandbox.
#include <QString>

namespace cx::platform {

class ConsoleUser {
public:
    // "" when nobody is logged in at the console.
    static QString current();
    // The last user who logged in at the console (login history), "" when unknown.
    static QString lastLoggedIn();
};

}  // namespace cx::platform
