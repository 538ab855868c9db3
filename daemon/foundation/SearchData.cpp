#include "daemon/foundation/SearchData.h"

bool SearchData::DataForKey(const QString& value, const QString& key) {
    QString* field = key == QLatin1String("mod_time") ? &mod_time
                     : key == QLatin1String("size")   ? &size
                     : key == QLatin1String("file_ver") ? &file_ver
                     : key == QLatin1String("in_trash") ? &in_trash
                     : key == QLatin1String("fname")    ? &fname
                     : key == QLatin1String("restype")  ? &restype
                     : key == QLatin1String("perm")     ? &perm
                                                        : nullptr;
    if (!field) return false;
    *field = value;
    return true;
}

void SearchData::ClearData() {
    mod_time = size = file_ver = in_trash = fname = restype = perm = QString();
}
