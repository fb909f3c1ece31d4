#pragma once

namespace veltrak::platform {

// Loads the GOST engine once per process and makes it the default for every algorithm it offers,
// so that GOST keys, certificates and cipher suites work in every TLS context made afterwards.
// Thread-safe; a missing engine is logged once and false returned (ordinary TLS still works).
// Loads only the engine: the tunnel installs its own record primitives on top with a call of its own.
bool ensure_gost_engine();

} // namespace veltrak::platform
