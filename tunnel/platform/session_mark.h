#pragma once

// What a TLS session carries about its server: the name the server was found authentic for and the
// chain found valid then. A resumed session is the same server (it proved the session's secret), so
// its chain needs no second signature check while the trust anchors are the same.

#include "cert_objects.h"

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace veltrak::platform {

struct server_mark
{
    std::string name;
    std::shared_ptr<const verified_chain> chain;
};

// The session's mark, or null. A session other connections may hold is never marked anew (a copy
// is): its mark can be read from any thread.
const server_mark* mark_of(const SSL_SESSION* session);
// Marks a session that no other connection can see yet; false when OpenSSL refuses.
bool set_mark(SSL_SESSION* session, const server_mark& mark);

} // namespace veltrak::platform
