#include <gtest/gtest.h>
TEST(Icontool, Stub) {}
