#include "daemon/oplogs/WebRequestServices.h"

#include "daemon/oplogs/DomainResponseHandler.h"
#include "daemon/oplogs/ProxyController.h"
#include "daemon/oplogs/URLConnection.h"

namespace cx::oplogs {

std::optional<QByteArray> WebRequestServices::sendSynchronousRequest(const URLRequest& request,
                                                                     std::optional<URLError>* error,
                                                                     std::optional<URLResponse>* response) {
    SynchronousWrapper wrapper;
    if (auto c = storedProxyCredentials()) wrapper.SetUserNamePassword(c->user, c->password);
    return wrapper.sendSynchronousRequesterror(request, error, response);
}

std::optional<QByteArray> WebRequestServices::sendSynchronousRequestWithRetry(const URLRequest& request,
                                                                              const URLRequest& retryRequest,
                                                                              std::optional<URLError>* error) {
    URLConnection connection(retryRequest);
    if (auto c = storedProxyCredentials()) connection.SetUserNamePassword(c->user, c->password);
    std::optional<URLResponse> response;
    return connection.sendSynchronousRequestreturningResponseerror(request, &response, error);
}

bool WebRequestServices::isProxyDomainValid() { return DomainResponseHandler::isValidResponse(); }

}  // namespace cx::oplogs
