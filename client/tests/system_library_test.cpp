#include "client/system_library.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

using Cosine = double(double);

double Identity(double x) { return x; }

TEST(SystemLibraryTest, FindsTheFunctionsOfAnInstalledLibrary) {
  SystemLibrary library("libm.so.6");
  Cosine* cosine = nullptr;
  library.Find(cosine, "cos");
  ASSERT_TRUE(library.loaded());
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
}

// The transport and the keyring store then fail as values instead of calling through a null pointer.
TEST(SystemLibraryTest, AMissingLibraryOrFunctionLeavesItNotLoaded) {
  SystemLibrary missing("libkelvara-not-installed.so.0");
  Cosine* function = &Identity;
  missing.Find(function, "cos");
  EXPECT_FALSE(missing.loaded());
  EXPECT_EQ(function, nullptr);

  SystemLibrary partial("libm.so.6");
  Cosine* cosine = nullptr;
  Cosine* absent = nullptr;
  partial.Find(cosine, "cos");
  partial.Find(absent, "kelvara_not_a_function");
  EXPECT_NE(cosine, nullptr);
  EXPECT_EQ(absent, nullptr);
  EXPECT_FALSE(partial.loaded());
}

}  // namespace
}  // namespace kelvara
