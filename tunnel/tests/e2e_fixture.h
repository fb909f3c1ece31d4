#pragma once

// A GOST TLS 1.2 server that demands a client certificate, and the profile of a tunnel towards it.
#include "e2e_support.h"

#include "test_certs.h"
#include "tls_test_server.h"

#include <memory>

namespace e2e {

struct gost_upstream
{
    const veltrak::test::test_certs& certs = veltrak::test::generated_test_certs();
    exchange_server_state state;
    std::unique_ptr<veltrak::test::tls_test_server> server;

    explicit gost_upstream(const std::string& cipher = "GOST2012-GOST8912-GOST8912", const std::string& chain = "",
                           const std::string& key = "", const std::string& client_ca = "")
    {
        veltrak::test::tls_server_options options;
        options.cert_file = chain.empty() ? certs.server_gost_chain : chain;
        options.key_file = key.empty() ? certs.server_gost_key : key;
        options.ca_file = client_ca.empty() ? certs.ca_gost : client_ca;
        options.cipher_list = cipher;
        options.max_version = TLS1_2_VERSION;
        options.request_client_cert = true;
        options.require_client_cert = true;
        options.behaviour = [this](SSL* ssl) { exchange_behaviour(ssl, state); };
        server = std::make_unique<veltrak::test::tls_test_server>(options);
    }

    tunnel_profile profile() const
    {
        tunnel_profile p;
        p.remote_port = server->port();
        p.cert = certs.localhost_crt;
        p.key = certs.localhost_key;
        p.dh = certs.dh_pem;
        p.store = certs.store;
        return p;
    }
};

// Runs one exchange through the tunnel and checks both directions byte for byte.
struct exchange_result
{
    std::string upload_sent, upload_received; // digests
    std::string download_expected, download_received;
    std::uint64_t download_bytes = 0;
    bool ended = false; // the stream ended right after the download
};

inline exchange_result run_exchange(gost_upstream& upstream, unsigned short port, local_mode mode, int id,
                                    std::uint64_t up, std::uint64_t down, std::size_t chunk,
                                    const std::string& end = "notify")
{
    exchange_result r;
    local_client client(port, mode);
    client.send_all(exchange_header(id, up, down, chunk, end));
    client.send_payload(std::uint64_t(2 * id), up);
    r.upload_sent = payload_digest(std::uint64_t(2 * id), up);
    auto received = client.receive_digest(down);
    r.download_received = received.first;
    r.download_bytes = received.second;
    r.download_expected = payload_digest(std::uint64_t(2 * id + 1), down);
    // A download cut short means the server is not going to report either: no long wait then.
    r.upload_received = upstream.state.upload_digest(id, r.download_bytes == down ? std::chrono::milliseconds(30000)
                                                                                  : std::chrono::milliseconds(1000));
    r.ended = client.ends_within(std::chrono::seconds(10));
    return r;
}

} // namespace e2e
