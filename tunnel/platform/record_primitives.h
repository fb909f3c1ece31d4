#pragma once

namespace veltrak::platform {

// Puts our own GOST record primitives in front of the GOST engine's for libssl's record layer,
// unless VELTRAK_GOST_PRIMITIVES=engine asks for the engine's own; logs which are in use.
// Call after ensure_gost_engine() succeeded; later calls do nothing. False: the engine's are used.
bool install_record_primitives();

} // namespace veltrak::platform
