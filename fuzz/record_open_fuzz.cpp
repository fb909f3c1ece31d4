// Opens upstream records through the platform layer the way the bridge does, from a session that a
// real handshake established in memory. The input picks the negotiated suite, the plaintexts the
// server seals, and the damage done to the byte stream on its way (bit flips, overwritten bytes,
// truncation, raw bytes spliced in), and how the stream is cut into reads.
//
// Findings: a sanitizer report; plaintext that is not exactly what the server sealed, in order;
// buffers that point outside the caller's bytes; a call that neither consumes bytes nor fails
// (the caller would spin); waiting for more bytes than any legal record holds.
#include "fuzz_certificates.h"
#include "fuzz_tls_server.h"
#include "platform/record_primitives.h"
#include "platform/sspi.h"

#include <boost/log/core.hpp>
#include <openssl/engine.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Largest record TLS allows on the wire: header, 2^14 bytes of plaintext, 2048 bytes of expansion.
constexpr std::size_t max_legal_record = 5 + 16384 + 2048;

#define FUZZ_CHECK(condition, what)                                                                                    \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "record_open_fuzz: %s (%s)\n", what, #condition);                                     \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

// Reads the input from the front; runs out into zeros.
class input_reader
{
public:
    input_reader(const std::uint8_t* data, std::size_t size) : input(data), input_size(size) {}
    std::uint8_t byte() { return pos < input_size ? input[pos++] : 0; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
    std::string rest()
    {
        std::string r(reinterpret_cast<const char*>(input + pos), input_size - pos);
        pos = input_size;
        return r;
    }
    std::string take(std::size_t n)
    {
        n = std::min(n, input_size - pos);
        std::string r(reinterpret_cast<const char*>(input + pos), n);
        pos += n;
        return r;
    }

private:
    const std::uint8_t* input;
    std::size_t input_size;
    std::size_t pos = 0;
};

struct suite_entry
{
    server_suite suite;
    ssl_ctx_ptr ctx;
};

// Never destroyed: OpenSSL cleans up at exit before static destructors would run.
std::vector<suite_entry>& suites = *new std::vector<suite_entry>;
CredHandle credentials;
identity* ec_identity = nullptr;
identity* gost_identity = nullptr;
const bool verbose = std::getenv("RECORD_OPEN_FUZZ_VERBOSE") != nullptr;

void load_gost_engine()
{
    ENGINE_load_builtin_engines();
    ENGINE* e = ENGINE_by_id("gost");
    if (!e)
        return;
    if (ENGINE_init(e))
        ENGINE_set_default(e, ENGINE_METHOD_ALL);
    ENGINE_free(e);
    ERR_clear_error();
}

// Runs the client handshake against a fresh server; on success the context is established and
// `pending` holds the server's bytes that came behind the handshake.
bool establish(memory_tls_server& server, CtxtHandle& context, std::string& pending)
{
    const ULONG request = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                          ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
    char target[] = "fuzz.test";
    ULONG attributes = 0;
    TimeStamp expiry{};
    bool have_context = false;
    std::string from_server;

    for (int round = 0; round < 16; ++round) {
        SecBuffer out_buffer{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out_buffer};
        SecBuffer in_buffers[2] = {{static_cast<ULONG>(from_server.size()), SECBUFFER_TOKEN, from_server.data()},
                                   {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_buffers};

        const SECURITY_STATUS status = InitializeSecurityContextA(
            &credentials, have_context ? &context : nullptr, have_context ? nullptr : target, request, 0,
            SECURITY_NATIVE_DREP, have_context ? &in_desc : nullptr, 0, &context, &out_desc, &attributes, &expiry);
        have_context = true;

        std::string token;
        if (out_buffer.pvBuffer) {
            token.assign(static_cast<const char*>(out_buffer.pvBuffer), out_buffer.cbBuffer);
            FreeContextBuffer(out_buffer.pvBuffer);
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE)
            return false; // the server sends whole flights; nothing more will come
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED)
            return false;

        std::string extra;
        if (in_buffers[1].BufferType == SECBUFFER_EXTRA && in_buffers[1].cbBuffer > 0) {
            FUZZ_CHECK(in_buffers[1].cbBuffer <= from_server.size(), "handshake extra too large");
            extra = from_server.substr(from_server.size() - in_buffers[1].cbBuffer);
        }
        server.receive(token);
        server.handshake();
        if (status == SEC_E_OK) {
            pending = extra + server.take_output();
            return true;
        }
        from_server = extra + server.take_output();
    }
    return false;
}

struct edit
{
    enum kind_t { flip_bit, set_byte, truncate, splice } kind;
    std::size_t position;
    std::uint8_t value;
    std::string bytes;
};

void apply_edit(const edit& e, std::string& stream)
{
    if (stream.empty() && e.kind != edit::splice)
        return;
    const std::size_t at = e.position % (stream.size() + (e.kind == edit::splice ? 1 : 0));
    switch (e.kind) {
    case edit::flip_bit:
        stream[at] = static_cast<char>(stream[at] ^ (1u << (e.value % 8)));
        break;
    case edit::set_byte:
        stream[at] = static_cast<char>(e.value);
        break;
    case edit::truncate:
        stream.resize(at);
        break;
    case edit::splice:
        stream.insert(at, e.bytes);
        break;
    }
}

// The caller's loop: held bytes at the start of one buffer, opened in place record by record;
// more bytes appended when a record is incomplete, bytes behind a record moved to the front.
// Returns the plaintext delivered.
std::string open_stream(CtxtHandle& context, const std::string& stream, const std::vector<std::size_t>& reads)
{
    std::vector<char> buffer(max_legal_record);
    std::size_t held = 0;
    std::size_t consumed = 0; // of `stream`
    std::size_t next_read = 0;
    std::string delivered;

    auto read_more = [&]() {
        if (consumed == stream.size() || held == buffer.size())
            return false;
        std::size_t n = reads.empty() ? stream.size() : reads[next_read++ % reads.size()];
        n = std::min({n == 0 ? std::size_t{1} : n, stream.size() - consumed, buffer.size() - held});
        std::memcpy(buffer.data() + held, stream.data() + consumed, n);
        held += n;
        consumed += n;
        return true;
    };

    // Every call either consumes bytes or waits for more; one byte at a time is the slowest way.
    const std::size_t max_calls = 2 * stream.size() + 64;
    for (std::size_t call = 0; call < max_calls; ++call) {
        if (held == 0 && !read_more())
            return delivered;

        SecBuffer buffers[4] = {{static_cast<ULONG>(held), SECBUFFER_DATA, buffer.data()},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = DecryptMessage(&context, &desc, 0, nullptr);

        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            FUZZ_CHECK(held < max_legal_record, "waits for more than a legal record holds");
            if (!read_more())
                return delivered;
            continue;
        }

        const SecBuffer* data = nullptr;
        const SecBuffer* extra = nullptr;
        for (const SecBuffer& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA && !data)
                data = &b;
            if (b.BufferType == SECBUFFER_EXTRA && !extra)
                extra = &b;
            if (b.BufferType == SECBUFFER_DATA || b.BufferType == SECBUFFER_EXTRA) {
                const char* p = static_cast<const char*>(b.pvBuffer);
                FUZZ_CHECK(b.cbBuffer == 0 ||
                               (p >= buffer.data() && b.cbBuffer <= held && p + b.cbBuffer <= buffer.data() + held),
                           "buffer outside the caller's bytes");
            }
        }

        if (FAILED(status))
            return delivered; // whatever buffer 0 still shows is not plaintext and is not used

        if (data && data->cbBuffer > 0)
            delivered.append(static_cast<const char*>(data->pvBuffer), data->cbBuffer);
        if (status != SEC_E_OK)
            return delivered; // close-notify or renegotiation: the bridge stops here

        if (extra && extra->cbBuffer > 0) {
            FUZZ_CHECK(extra->cbBuffer < held || (data && data->cbBuffer > 0),
                       "a call that opened nothing and consumed nothing");
            std::memmove(buffer.data(), extra->pvBuffer, extra->cbBuffer);
            held = extra->cbBuffer;
        } else {
            held = 0;
        }
    }
    FUZZ_CHECK(false, "the opening loop does not end");
    return delivered;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The layer logs every rejected record; thousands of lines a second only slow the search.
    boost::log::core::get()->set_logging_enabled(verbose);
    load_gost_engine();
    veltrak::platform::install_record_primitives();

    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    char package[] = UNISP_NAME_A;
    TimeStamp expiry{};
    if (AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                  &credentials, &expiry) != SEC_E_OK) {
        std::fprintf(stderr, "record_open_fuzz: no client credentials\n");
        std::abort();
    }

    ec_identity = new identity(make_ec_identity("fuzz.test"));
    gost_identity = new identity(make_gost_identity("fuzz.test"));
    const server_suite ec_suites[] = {
        {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", 0},
        {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", 2},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", 0},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", 0},
    };
    for (const server_suite& s : ec_suites)
        suites.push_back({s, make_server_context(s, *ec_identity)});
    const server_suite gost_suites[] = {
        {TLS1_2_VERSION, "GOST2012-GOST8912-GOST8912", 0},
        {TLS1_2_VERSION, "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", 0},
        {TLS1_2_VERSION, "GOST2012-MAGMA-MAGMAOMAC", 0},
    };
    for (const server_suite& s : gost_suites)
        suites.push_back({s, make_server_context(s, *gost_identity)});
    for (const suite_entry& e : suites)
        if (!e.ctx)
            std::fprintf(stderr, "record_open_fuzz: suite %s not available\n", e.suite.cipher);
    ERR_clear_error();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    input_reader in(data, size);
    const suite_entry& entry = suites[in.byte() % suites.size()];
    if (!entry.ctx)
        return 0;

    memory_tls_server server(entry.ctx.get());
    CtxtHandle context;
    std::string stream;
    if (!establish(server, context, stream)) {
        if (verbose)
            std::fprintf(stderr, "record_open_fuzz: no session with %s\n", entry.suite.cipher);
        ERR_clear_error();
        return 0;
    }

    // What the server sends: records of plaintext, with a key update, a renegotiation request or
    // a close-notify among them when the input asks for it.
    const std::uint8_t shape = in.byte();
    const int records = shape % 8;
    std::string plaintext;
    for (int r = 0; r < records; ++r) {
        const std::size_t length = in.word() % 16385;
        std::string chunk(length, '\0');
        for (std::size_t i = 0; i < length; ++i)
            chunk[i] = static_cast<char>((i * 131 + r * 7 + length) & 0xff);
        if (!server.seal(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()))
            break;
        plaintext += chunk;
        if (r == 0 && (shape & 0x08))
            server.key_update();
        if (r == 0 && (shape & 0x10))
            server.request_renegotiation();
    }
    if (shape & 0x20)
        server.close_notify();
    stream += server.take_output();

    // The damage, then how the bytes arrive.
    const int edits = in.byte() % 8;
    for (int i = 0; i < edits; ++i) {
        edit e{static_cast<edit::kind_t>(in.byte() % 4), in.word(), in.byte(), {}};
        if (e.kind == edit::splice)
            e.bytes = in.take(in.byte());
        apply_edit(e, stream);
    }
    if (shape & 0x40)
        stream += in.take(in.word());
    std::vector<std::size_t> reads;
    for (int i = in.byte() % 16; i > 0; --i)
        reads.push_back(in.word() % 20000);
    if (shape & 0x80)
        stream += in.rest();

    const std::string delivered = open_stream(context, stream, reads);
    if (verbose)
        std::fprintf(stderr, "record_open_fuzz: %s, %zu stream bytes, %zu of %zu plaintext bytes delivered\n",
                     entry.suite.cipher, stream.size(), delivered.size(), plaintext.size());
    FUZZ_CHECK(delivered.size() <= plaintext.size(), "more plaintext than the server sealed");
    FUZZ_CHECK(plaintext.compare(0, delivered.size(), delivered) == 0, "plaintext differs from what the server sealed");
    if (edits == 0 && !(shape & 0xc0) && reads.empty() && !(shape & 0x30))
        FUZZ_CHECK(delivered == plaintext, "an undamaged stream lost plaintext");

    DeleteSecurityContext(&context);
    ERR_clear_error();
    return 0;
}
