#pragma once
// One activity-log record: every field as the text of its element.
#include <QString>

struct LogNode {
    QString datetime, uname, files, filesinsync, status, duration, optype, content, lpath, logfile, logname, alert,
        size, backedupfiles, mpc;

    // The field named `key` (lower case, as the element is named); nullptr for an unknown name.
    QString* fieldForKey(const QString& key);
    bool setValueForKey(const QString& value, const QString& key);
};
