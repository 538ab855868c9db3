#include "daemon/core/URLRequest.h"

void URLRequest::setValueForHTTPHeaderField(const QByteArray& value, const QByteArray& field) {
    for (auto& h : headers)
        if (h.first.compare(field, Qt::CaseInsensitive) == 0) {
            h.second = value;
            return;
        }
    headers.append({field, value});
}
