/*
 * Decides once per process whose GOST record primitives libssl gets: a record engine built over
 * the "gost" engine and made the default, or that engine's own. The choice comes from an
 * environment variable, and its outcome is kept in a static that later callers read. When the
 * record engine cannot be installed, the GOST engine stays in use.
 */
#include "record_primitives.h"

#include "gostrecord/record_engine.h"

#include <boost/log/trivial.hpp>
#include <openssl/engine.h>
#include <openssl/err.h>

#include <cstdlib>
#include <string>

namespace veltrak::platform {

namespace {

bool install(ENGINE* gost)
{
    const char* setting = std::getenv("VELTRAK_GOST_PRIMITIVES");
    const std::string wanted = setting ? setting : "";
    if (wanted == "engine") {
        BOOST_LOG_TRIVIAL(info) << "GOST record primitives: the GOST engine's (VELTRAK_GOST_PRIMITIVES=engine)";
        return false;
    }
    // Unset, empty and "veltrak" pass silently. The comparison is case-sensitive, so "Engine" is
    // warned about and veltrak's primitives are still installed.
    if (!wanted.empty() && wanted != "veltrak")
        BOOST_LOG_TRIVIAL(warning) << "VELTRAK_GOST_PRIMITIVES=" << wanted
                                   << " is not known (engine or veltrak); using veltrak's";
    ENGINE* record = gostrecord::new_record_engine(gost);
    if (!record || !gostrecord::make_default(record)) {
        BOOST_LOG_TRIVIAL(error) << "GOST record primitives: veltrak's cannot be installed, the GOST engine's are used";
        // Errors left in the queue would be picked up by a later failure_status() on this thread
        // as its own.
        ERR_clear_error();
        return false;
    }
    BOOST_LOG_TRIVIAL(info) << "GOST record primitives: veltrak's";
    return true;
}

} // namespace

bool install_record_primitives()
{
    static const bool installed = [] {
        // A structural reference is enough: the engine's functional one is held since ensure_gost_engine().
        ENGINE* gost = ENGINE_by_id("gost");
        if (!gost) {
            ERR_clear_error();
            return false;
        }
        const bool ok = install(gost);
        ENGINE_free(gost);
        return ok;
    }();
    return installed;
}

} // namespace veltrak::platform
