#pragma once

// The tunnel's upstream TLS client over the platform security interface: client credentials with a
// certificate from the user's store, the client handshake, server authentication and the close-notify.
// Every function logs its own failures and returns the platform's status (0 = success).
#include "platform/sspi.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Process-wide credentials: status 0, SEC_E_CANNOT_INSTALL, SEC_E_UNSUPPORTED_FUNCTION or SEC_E_NO_CREDENTIALS.
SECURITY_STATUS CreateCredentials(PCredHandle phCreds);

// Completion of the asynchronous client handshake: the final status (0 = success), the application
// bytes that arrived with the last handshake flight (to be decrypted first), and on failure why no
// client certificate could be chosen for the server's request (empty when that was not the problem).
using handshake_handler =
    std::function<void(SECURITY_STATUS status, std::vector<char> extra, std::string choice_problem)>;

constexpr std::chrono::seconds handshake_time_limit{30};

// Runs the whole client handshake on a connected socket without blocking the I/O thread; calls `done`
// exactly once, from the socket's executor. phCreds may be replaced during the exchange (new
// credentials for a server's issuer list). On failure or time-out the context is deleted.
void PerformClientHandshake(boost::asio::ip::tcp::socket& socket, PCredHandle phCreds, const std::string& targetName,
                            PCtxtHandle phContext, handshake_handler done,
                            std::chrono::steady_clock::duration timeLimit = handshake_time_limit);

SECURITY_STATUS AuthenticateServerCertificate(PCtxtHandle phContext, const std::string& serverName);

// Sends the close-notify with one short write; neither waits for the answer nor deletes the context.
SECURITY_STATUS DisconnectFromServer(boost::asio::ip::tcp::socket& socket, PCredHandle phCreds, PCtxtHandle phContext);
