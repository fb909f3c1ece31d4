#pragma once

// Pieces of the upstream client shared between its source files; the bridge does not use them.
#include "platform/sspi.h"

#include <string>

// Request flags of every InitializeSecurityContextA call: a stream context whose output tokens the
// package allocates, with confidentiality, sequence and replay detection and extended errors.
constexpr ULONG client_request_flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                       ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

// A status as it follows "Error 0x" in the log: lowercase hexadecimal of its 32 bits, no padding.
std::string status_hex(SECURITY_STATUS status);

// Replaces *phCreds with credentials for a certificate of the store "MY" whose chain the server accepts
// (its issuer list in the context); leaves them unchanged when none can be made.
void GetNewClientCredentials(PCredHandle phCreds, PCtxtHandle phContext);
