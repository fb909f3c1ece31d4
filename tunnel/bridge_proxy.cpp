// The upstream connection through an HTTP proxy: the proxy's CONNECT step stands in for resolving and
// connecting to the remote host; the session set-up that follows is the direct one.
#include "bridge.h"

#include "http_proxy_connect.h"

#include <boost/log/trivial.hpp>

void bridge::use_proxy(std::shared_ptr<const proxy_address> through)
{
    proxy = std::move(through);
}

void bridge::connect_through_proxy()
{
    // The step opens the socket itself: the held descriptor makes room for it now.
    release_upstream_descriptor();
    auto self = shared_from_this();
    auto step = std::make_shared<http_proxy_connect>(upstream_socket, resolver, *proxy, remote_host, remote_port,
                                                     name_suffix, limits.upstream_connect);
    // The step calls its completion while alive: the plain pointer breaks no ownership cycle.
    const http_proxy_connect* asked = step.get();
    step->start([self, asked](const std::string& failure) {
        if (self->isClosed)
            return;
        if (!failure.empty()) {
            const http_proxy_connect::failure_detail& detail = asked->failure_details();
            self->report_setup_failure(
                bridge::exception(failure, error_kind::of_proxy(detail.kind, self->proxy->endpoint(),
                                                                host_and_port(self->remote_host, self->remote_port),
                                                                detail.code, detail.reason, detail.credentials_sent)));
            return;
        }
        BOOST_LOG_TRIVIAL(info) << "proxy " << self->proxy->endpoint() << " opened a tunnel to "
                                << host_and_port(self->remote_host, self->remote_port) << self->name_suffix;
        self->handle_upstream_connect(boost::system::error_code());
    });
}
