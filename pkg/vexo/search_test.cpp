// The library search without a path: the executable's folder first, then the system's search.
// Built three times, each executable in its own folder (see CMakeLists.txt); VEXO_SEARCH_EXPECTED
// names the fake variant that must be found; VEXO_SEARCH_FINDS is 0 when none can be.

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/vexo/ivexo.h"
#include "pkg/vexo/loader.h"
#include "pkg/vexo/testlibs/fake_driver.h"

namespace vexo10 {
namespace {

using ::testing::StartsWith;

constexpr std::string_view kExpected = VEXO_SEARCH_EXPECTED;

#if VEXO_SEARCH_FINDS
fake::FakeDriver& expectedFake() {
  void* library = dlopen(VEXO_SEARCH_LIBRARY, RTLD_LAZY);
  EXPECT_NE(library, nullptr) << dlerror();
  auto* driver = reinterpret_cast<fake::FakeDriver* (*)()>(dlsym(library, "fake_driver"))();
  *driver = {};
  return *driver;
}

TEST(VEXO_SEARCH_SUITE, OpensTheLibraryOfItsPlace) {
  expectedFake();
  auto vexo = IVexo::NewSafe();
  ASSERT_TRUE(vexo) << vexo.error().text();
  EXPECT_EQ((*vexo)->Version(), kExpected);
}

TEST(VEXO_SEARCH_SUITE, CreatorAnsweringMinusTwoIsAnInvalidIdAlsoWithoutId) {
  expectedFake().createResult = -2;
  auto vexo = IVexo::NewSafe();
  ASSERT_FALSE(vexo);
  EXPECT_EQ(vexo.error().text(), "Invalid [id] format");
}
#else
TEST(VEXO_SEARCH_SUITE, FailsNamingTheBareFileAndTheLoadersText) {
  auto table = loadLibrary("");
  ASSERT_FALSE(table);
  EXPECT_THAT(table.error().text(),
              StartsWith("can't load library \"libvexo10.so\" - libvexo10.so: cannot open shared object file"));
}
#endif

}  // namespace
}  // namespace vexo10
