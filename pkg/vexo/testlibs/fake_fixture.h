#pragma once
// Test fixture: an IVexo created from a fake driver library, with the fake's state at hand.

#include <dlfcn.h>

#include <memory>

#include <gtest/gtest.h>

#include "pkg/vexo/ivexo.h"
#include "pkg/vexo/testlibs/fake_driver.h"

namespace vexo10::fake {

// The state of the fake library at that path, reset. The library is the one IVexo loads from
// the same path: the dynamic loader maps a file once.
inline FakeDriver& resetFake(const char* path) {
  void* library = dlopen(path, RTLD_LAZY);
  if (library == nullptr) ADD_FAILURE() << dlerror();
  auto* driver = reinterpret_cast<FakeDriver* (*)()>(dlsym(library, "fake_driver"))();
  *driver = {};
  return *driver;
}

template <const char* Path>
class FakeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = IVexo::NewWithPath(Path);
    ASSERT_TRUE(created) << created.error().text();
    vexo = std::move(*created);
    fake.calls.clear();
  }
  void TearDown() override { EXPECT_EQ(fake.foreignHandles, 0) << "a call came without the instance's handle"; }

  FakeDriver& fake = resetFake(Path);
  std::unique_ptr<IVexo> vexo;
};

inline constexpr char kFakePath[] = VEXO_FAKE_PATH;
inline constexpr char kSparsePath[] = VEXO_FAKE_SPARSE_PATH;
using FakeTest = FakeFixture<kFakePath>;
using SparseTest = FakeFixture<kSparsePath>;

// Wide text for the fake's sized getters, without terminator.
inline std::vector<wchar_t> wide(std::wstring_view text) { return {text.begin(), text.end()}; }

}  // namespace vexo10::fake
