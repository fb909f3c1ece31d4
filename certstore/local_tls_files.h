#pragma once

#include <string>
#include <vector>

// The files of the tunnel's local TLS side when a profile names none (relative to the working
// folder, which the panel and the user service share).
extern const char* const default_local_cert;
extern const char* const default_local_key;
extern const char* const default_local_dh;

struct local_tls_outcome
{
    std::vector<std::string> made; // in the order written
    std::string error;             // empty when nothing failed
};

// Makes what is missing of a self-signed certificate for localhost, 127.0.0.1 and ::1 with its key
// (only when both are missing: a lone one cannot be matched) and DH parameters. Files and the
// folders made for them are the owner's only; an existing file is never touched.
local_tls_outcome make_missing_local_tls_files(const std::string& cert, const std::string& key, const std::string& dh);
