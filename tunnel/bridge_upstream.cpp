// Upstream TLS session: shared credentials, the asynchronous client handshake, server
// authentication, and the close-notify when the bridge closes.
#include "bridge.h"

#include "upstream/low_priority.h"
#include "upstream/sspi_client.h"

#include "platform/credentials.h"

#include <boost/log/trivial.hpp>

void bridge::take_credentials()
{
    std::lock_guard<std::mutex> lock(credentials_guard);
    if (!isCredInit) {
        SECURITY_STATUS result = CreateCredentials(&hClientCreds);
        if (result != SEC_E_OK) {
            isCredInit = false;
            if (result == SEC_E_UNSUPPORTED_FUNCTION)
                throw bridge::exception("Do not select a certificate", error_kind::of_credentials(result));
            if (result == SEC_E_CANNOT_INSTALL)
                throw bridge::exception("Error opening the system store");
            throw bridge::exception("Error creating credentials");
        }
        isCredInit = true;
    }
    if (hasCreds)
        return;
    if (veltrak::platform::share_credentials(&hClientCreds, &creds) != SEC_E_OK)
        throw bridge::exception("Error creating credentials");
    hasCreds = true;
    creds_taken = creds;
}

void bridge::publish_new_credentials()
{
    if (!hasCreds || creds.dwLower == creds_taken.dwLower)
        return;
    std::lock_guard<std::mutex> lock(credentials_guard);
    CredHandle replacement{};
    if (veltrak::platform::share_credentials(&creds, &replacement) != SEC_E_OK)
        return;
    // Other bridges hold handles of their own: freeing the process's frees no credentials in use.
    if (isCredInit)
        FreeCredentialsHandle(&hClientCreds);
    hClientCreds = replacement;
    isCredInit = true;
    creds_taken = creds;
}

void bridge::upstream_handshake()
{
    take_credentials();
    refusals_before_handshake = veltrak::platform::resumption_refusals();
    auto self = shared_from_this();
    PerformClientHandshake(upstream_socket, &creds, common_name, &hContext,
                           [self](SECURITY_STATUS result, std::vector<char> extra, std::string choice_problem) {
                               // Authenticating the server (chain and signatures) waits for the relay too.
                               post_low_priority(self->upstream_socket.get_executor(),
                                                 [self, result, extra = std::move(extra),
                                                  choice_problem = std::move(choice_problem)]() mutable {
                                                     self->handle_upstream_handshake(result, std::move(extra),
                                                                                     std::move(choice_problem));
                                                 });
                           });
}

void bridge::handle_upstream_handshake(SECURITY_STATUS result, std::vector<char> extra, std::string choice)
{
    publish_new_credentials();
    // A failed handshake has deleted its context already.
    hasContext = result == SEC_E_OK;
    // Authenticating the server is the costliest step left: not for a client that is gone.
    if (downstream_gone())
        return;
    if (result != SEC_E_OK && !resumption_retried &&
        veltrak::platform::resumption_refusals() != refusals_before_handshake) {
        // The server refused the session offered: once more, in full, on a new connection.
        resumption_retried = true;
        BOOST_LOG_TRIVIAL(warning) << "the server refused to resume the session: a full handshake follows"
                                   << name_suffix;
        boost::system::error_code ignored;
        upstream_socket.close(ignored);
        resolve_upstream();
        return;
    }
    try {
        // Several certificates fit the server's request: say which and how to choose.
        if (result == SEC_E_OK)
            choice.clear();
        error_kind::failure why =
            result == SEC_E_OK ? error_kind::failure() : error_kind::of_handshake(result, &hContext, choice);
        // Behind a proxy that said yes, a close before any byte may be the proxy's or the server's: the
        // tunnel cannot tell which, only that the proxy's tunnel carried nothing.
        if (why.kind() == "server_closed" && proxy) {
            why = error_kind::of_proxy("proxy_closed", proxy->endpoint(), host_and_port(remote_host, remote_port), 0,
                                       "", false);
            throw bridge::exception("Error handshake to " + remote_host + ": the tunnel through proxy " +
                                        proxy->endpoint() + " closed before the server answered",
                                    why);
        }
        if (why.kind() == "server_closed")
            throw bridge::exception(
                "Error handshake to " + remote_host + ": the server closed the connection without answering",
                why.with("address", host_and_port(remote_host, remote_port)));
        if (result == SEC_E_ALGORITHM_MISMATCH)
            throw bridge::exception("Error handshake to " + remote_host + ": the server offers no GOST cipher suite",
                                    why);
        if (result == SEC_E_UNSUPPORTED_FUNCTION)
            throw bridge::exception("Error handshake to " + remote_host +
                                        ": the server offers no GOST cipher suite (it speaks no TLS version up to 1.2)",
                                    why);
        if (result != SEC_E_OK) {
            if (result == SEC_E_NO_CREDENTIALS && !choice.empty())
                throw bridge::exception(choice, why);
            // The server wanted a certificate the store could not give: say why.
            if (!choice.empty())
                throw bridge::exception("Error handshake to " + remote_host + ": " + choice, why);
            throw bridge::exception("Error handshake to " + remote_host, why);
        }
        const SECURITY_STATUS authenticated = AuthenticateServerCertificate(&hContext, common_name);
        if (authenticated != SEC_E_OK) {
            isContextInit = false;
            throw bridge::exception("Error authenticate " + common_name,
                                    error_kind::of_authentication(authenticated, &hContext, common_name));
        }
        isContextInit = true;
        log_session();
        setBuffers();
    } catch (const bridge::exception& e) {
        report_setup_failure(e);
        return;
    }
    if (!extra.empty()) {
        // Application data that came with the server's last handshake flight is opened first.
        hold_ciphertext(extra.data(), extra.size());
    }
    start_relay();
}

void bridge::log_session()
{
    SecPkgContext_CipherInfo info{};
    if (QueryContextAttributesA(&hContext, SECPKG_ATTR_CIPHER_INFO, &info) != SEC_E_OK)
        return;
    std::string suite;
    for (const WCHAR* c = info.szCipherSuite; *c && suite.size() < SZ_ALG_MAX_SIZE; ++c)
        suite += static_cast<char>(*c); // suite names are ASCII
    const char* protocol = info.dwProtocol == SP_PROT_TLS1_2_CLIENT   ? "TLS 1.2"
                           : info.dwProtocol == SP_PROT_TLS1_1_CLIENT ? "TLS 1.1"
                           : info.dwProtocol == SP_PROT_TLS1_CLIENT   ? "TLS 1.0"
                           : info.dwProtocol == SP_PROT_TLS1_3_CLIENT ? "TLS 1.3"
                                                                      : "TLS";
    BOOST_LOG_TRIVIAL(info) << "upstream session " << protocol << " " << suite << name_suffix;
}

void bridge::upstream_shutdown()
{
    BOOST_LOG_TRIVIAL(info) << "isContextInit: " << (isContextInit ? 1 : 0) << name_suffix;
    if (!isContextInit)
        return;
    // A record still being written would be cut by the alert; the server then sees a truncated
    // stream instead of a corrupted one. A server that reads nothing more must not stall the one
    // I/O thread either: the alert goes only when the socket takes it at once.
    if (!upstream_write_pending) {
        boost::system::error_code ignored;
        upstream_socket.non_blocking(true, ignored);
        DisconnectFromServer(upstream_socket, &creds, &hContext);
    }
    isContextInit = false;
}
