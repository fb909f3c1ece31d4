#include "gost_engine.h"

#include "openssl_handles.h"

#include <boost/log/trivial.hpp>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace veltrak::platform {

std::string openssl_error_text()
{
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof(buffer));
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text;
}

bool ensure_gost_engine()
{
    // A function-local static is initialised exactly once, also under concurrent first calls.
    static const bool loaded = [] {
        // A configuration with an engine section would otherwise load later and reset our defaults.
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        ENGINE* engine = ENGINE_by_id("gost");
        if (!engine) {
            BOOST_LOG_TRIVIAL(error) << "GOST engine not available, GOST cipher suites are disabled: "
                                     << openssl_error_text();
            return false;
        }
        const bool ok = ENGINE_init(engine) == 1 && ENGINE_set_default(engine, ENGINE_METHOD_ALL) == 1;
        if (!ok)
            BOOST_LOG_TRIVIAL(error) << "GOST engine cannot be initialised, GOST cipher suites are disabled: "
                                     << openssl_error_text();
        // ENGINE_init's functional reference keeps the engine for the life of the process.
        ENGINE_free(engine);
        ERR_clear_error();
        return ok;
    }();
    return loaded;
}

} // namespace veltrak::platform
