/*
 * Checks binding against the C maths library, which is present on glibc systems, and against a
 * library name that does not exist. One test walks a table of single bindings; the other checks
 * that the first failure is kept, both in the caller's error string and in the library object.
 */
#include "platform/lazy_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexo::platform {
namespace {

using Cosine = double(double);

// One binding to try, with the part of the error text that must appear.
struct BindCase {
  const char* what;
  const char* file;
  const char* name;
  const char* error_holds;  // empty: the function is bound
};

TEST(LazyLibrary, BindsAFunctionOrSaysWhatIsMissing) {
  const BindCase cases[] = {
      {"present", "libm.so.6", "cos", ""},
      {"absent library", "libvexo-none.so.9", "cos", "cannot load libvexo-none.so.9 (Debian package vexo-none)"},
      {"absent function", "libm.so.6", "vexo_no_such_function", "libm.so.6 has no vexo_no_such_function"},
  };
  for (const auto& c : cases) {
    // A new object for each case, since the outcome of opening is kept in it.
    LazyLibrary library(c.file, "vexo-none");
    Cosine* cosine = nullptr;
    std::string error;
    const bool bound = library.bind(cosine, c.name, error);
    if (*c.error_holds == '\0') {
      ASSERT_TRUE(bound) << c.what << ": " << error;
      // Calling through the pointer shows that it is the real function and not just non-null.
      EXPECT_EQ(cosine(0.0), 1.0) << c.what;
    } else {
      EXPECT_FALSE(bound) << c.what;
      // A failed bind leaves the slot as it was.
      EXPECT_EQ(cosine, nullptr) << c.what;
      EXPECT_NE(error.find(c.error_holds), std::string::npos) << c.what << ": " << error;
    }
  }
}

TEST(LazyLibrary, TheFirstFailureOfATableIsTheOneReported) {
  LazyLibrary library("libm.so.6", "libc6");
  Cosine* first = nullptr;
  Cosine* second = nullptr;
  std::string error;
  EXPECT_FALSE(library.bind(first, "vexo_missing_one", error));
  // Skipped once a name failed, though this one exists.
  EXPECT_FALSE(library.bind(second, "cos", error));
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(error.find("vexo_missing_one"), std::string::npos) << error;
  // An absent library is tried once; later calls give the same error.
  LazyLibrary absent("libvexo-none.so.9", "vexo-none");
  ASSERT_FALSE(absent.handle().has_value());
  const auto again = absent.handle();
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("cannot load libvexo-none.so.9"), std::string::npos) << again.error();
}

}  // namespace
}  // namespace vexo::platform
