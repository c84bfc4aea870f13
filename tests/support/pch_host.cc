// Owns the precompiled test headers that every test binary reuses.
#include <gtest/gtest.h>

TEST(PchHost, Builds) { SUCCEED(); }
