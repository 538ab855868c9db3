#pragma once
// The daemon controller's blocking web requests, served by the HTTPS client.
#include "daemon/core/SubsystemServices.h"

namespace cx::oplogs {

class WebRequestServices : public cx::core::IWebRequestServices {
public:
    std::optional<QByteArray> sendSynchronousRequest(const URLRequest& request, std::optional<URLError>* error,
                                                     std::optional<URLResponse>* response = nullptr) override;
    std::optional<QByteArray> sendSynchronousRequestWithRetry(const URLRequest& request, const URLRequest& retryRequest,
                                                              std::optional<URLError>* error) override;
    bool isProxyDomainValid() override;
};

}  // namespace cx::oplogs
