/*
 * Checks that the platform header keeps 32-bit integers, signed status codes and two-pointer
 * handles.
 */
#include "platform/sspi.h"

#include <gtest/gtest.h>

TEST(sspi_header, keeps_windows_integer_widths)
{
    EXPECT_EQ(4u, sizeof(DWORD));
    EXPECT_EQ(4u, sizeof(ULONG));
    EXPECT_LT(SEC_E_INCOMPLETE_MESSAGE, 0);
    EXPECT_GT(SEC_I_CONTINUE_NEEDED, 0);
    EXPECT_EQ(2 * sizeof(void*), sizeof(CtxtHandle));
}
