#include "daemon/foundation/FoundationValues.h"

#include <QString>

namespace cx::foundation {

bool isText(const QVariant& value) {
    return value.typeId() == QMetaType::QString;
}

long long integerValue(const QVariant& value) {
    if (!value.isValid()) return 0;
    if (value.typeId() == QMetaType::Bool) return value.toBool() ? 1 : 0;
    if (isText(value)) {
        const QString s = value.toString().trimmed();
        qsizetype i = 0;
        bool neg = false;
        if (i < s.size() && (s.at(i) == '-' || s.at(i) == '+')) neg = s.at(i++) == '-';
        long long v = 0;
        for (; i < s.size() && s.at(i).isDigit(); ++i)
            if (v < 100000000000000000LL) v = v * 10 + s.at(i).digitValue();
        return neg ? -v : v;
    }
    bool ok = false;
    const double d = value.toDouble(&ok);
    return ok ? static_cast<long long>(d) : 0;
}

bool boolValue(const QVariant& value) {
    if (!value.isValid()) return false;
    if (isText(value)) {
        QString s = value.toString().trimmed();
        if (s.startsWith('+') || s.startsWith('-')) s = s.mid(1);
        while (s.startsWith('0')) s = s.mid(1);
        if (s.isEmpty()) return false;
        const QChar c = s.at(0);
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    return integerValue(value) != 0 || value.toDouble() != 0.0;
}

}  // namespace cx::foundation
