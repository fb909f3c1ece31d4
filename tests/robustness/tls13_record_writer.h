#pragma once

// Seals TLS 1.3 records (TLS_AES_128_GCM_SHA256) from a server's application traffic secret, so a
// scripted server can send what OpenSSL never writes on its own: empty records, oversized records,
// records with a flipped bit. The secret comes from the server context's key log.
#include <cstdint>
#include <string>

class tls13_record_writer
{
public:
    // `secret_hex`: the SERVER_TRAFFIC_SECRET_0 value of an NSS key log line.
    explicit tls13_record_writer(const std::string& secret_hex);

    bool valid() const { return valid_; }
    // One application data record carrying `content` (any length, also 0 or more than TLS allows);
    // the next record number is used.
    std::string seal(const std::string& content);
    // A close-notify alert record.
    std::string close_notify();

private:
    std::string seal_inner(const std::string& content, std::uint8_t type);

    bool valid_ = false;
    unsigned char key_[16] = {};
    unsigned char iv_[12] = {};
    std::uint64_t sequence_ = 0;
};
