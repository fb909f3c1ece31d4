#include "profiles/profilefile.h"

#include <gtest/gtest.h>

TEST(ProfileFileTest, RefusesEmptyName)
{
    EXPECT_FALSE(ProfileFile::isAcceptableSectionName(QString()));
}
