// The tunnel installs its own record primitives at start (tcpproxy_server.cpp); the layer's tests
// run on them too, so that the sessions they check are sealed and opened the way the tunnel's are.

#include "gost_engine.h"
#include "platform/record_primitives.h"

#include <gtest/gtest.h>

namespace {

class record_primitives_environment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (veltrak::platform::ensure_gost_engine())
            veltrak::platform::install_record_primitives();
    }
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new record_primitives_environment);

} // namespace
