/*
 * Gives session tests a manager over two real log files, in-memory subscriptions and a way to
 * script the driver. The fixture makes a new folder, loggers and manager for each test and removes
 * them afterwards; log checks read the files back as JSON lines. ScriptedDriver loads the scripted
 * library and calls its exported controls, so the script lives in the library and not in the
 * object. A test sets answers, acts on a session, then looks at the requests, the streams and the
 * logs.
 */
#pragma once
// Helpers for the session tests: an in-memory event stream, a temp log folder with both service
// logs, and the scripted driver's controls.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/vexo_manager/vexo_manager.h"
#include "tests/child_process.h"

namespace vexo_manager::test_support {

// A subscription held in memory; it can be made to fail as an ended subscription does.
template <class M>
class MemoryStream : public EventStream<M> {
 public:
  // A failing stream refuses before it stores, so sent() holds just the messages that were
  // accepted.
  vexo10::Status Send(const M& message) override {
    std::lock_guard lock(mu_);
    if (failing_) return vexo10::fail("rpc error: code = Unavailable desc = transport is closing");
    sent_.push_back(message);
    return {};
  }
  // Returns a copy made under the lock, so the test can go through it while a sender is still
  // adding messages.
  std::vector<M> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // There is no way back to working; messages stored earlier remain readable.
  void fail() {
    std::lock_guard lock(mu_);
    failing_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<M> sent_;
  bool failing_ = false;
};

template <class M>
std::shared_ptr<MemoryStream<M>> memoryStream() {
  return std::make_shared<MemoryStream<M>>();
}

inline EcrInfo withSerial(std::string serial) {
  EcrInfo info;
  info.SerialNumber = std::move(serial);
  return info;
}

// A file that can't be opened gives an empty list, while a line that isn't JSON makes parse throw
// and fails the test.
inline std::vector<nlohmann::json> readLogLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// A line without "msg" gives an empty text, so positions here match the lines of the file.
inline std::vector<std::string> messagesOf(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& l : readLogLines(path)) out.push_back(l.value("msg", ""));
  return out;
}

// A manager over two fresh logs in a temp folder.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the XXXXXX, so this has to be a writable array.
    char tmpl[] = "/tmp/ovra-mgr-XXXXXX";
    dir_ = std::string(mkdtemp(tmpl)) + "/";
    vbs_ = logger::New(logger::IsDebug(true), logger::LogFile(dir_ + "qgs_vexo.log"));
    lbs_ = logger::New(logger::IsDebug(true), logger::LogFile(dir_ + "qgs_lorq.log"));
    manager_ = std::make_unique<VexoManager>(vbs_, lbs_, nullptr);
  }
  // The manager goes before the folder that holds the log files of its loggers.
  void TearDown() override {
    manager_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> vbsMessages() const { return messagesOf(dir_ + "qgs_vexo.log"); }
  std::vector<std::string> lbsMessages() const { return messagesOf(dir_ + "qgs_lorq.log"); }

  static std::string emulatorPath() { return testing_support::BuildDir() + "/libvexo10.so"; }
  static std::string scriptedPath() { return testing_support::BuildDir() + "/testlibs/scripted/libvexo10.so"; }

  // A session whose driver is the emulator (opened unless told otherwise).
  ClientPtr emulatorClient(const std::string& settings = "", bool open = true) {
    auto client = manager_->CreateClient();
    auto vexo = vexo10::IVexo::NewWithPath(emulatorPath());
    EXPECT_TRUE(vexo) << (vexo ? "" : vexo.error().text());
    // The failure is already recorded; the caller gets a session without a driver.
    if (!vexo) return client;
    std::shared_ptr<vexo10::IVexo> shared = std::move(*vexo);
    // Settings are applied before Open, so the connection is made with them.
    if (!settings.empty()) {
      EXPECT_TRUE(shared->SetSettings(settings));
    }
    if (open) {
      EXPECT_TRUE(shared->Open());
    }
    client->SetVexo(shared);
    return client;
  }

  std::string dir_;
  std::shared_ptr<logger::Logger> vbs_, lbs_;
  std::unique_ptr<VexoManager> manager_;
};

// The scripted driver's controls (see testlib/scripted_driver.cpp).
class ScriptedDriver {
 public:
  // The casts must match the signatures of the library's extern "C" functions, since nothing
  // checks them at load time. The final reset starts with an opened driver, no answers and no
  // requests.
  explicit ScriptedDriver(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW);
    EXPECT_NE(handle_, nullptr) << dlerror();
    reset_ = reinterpret_cast<void (*)(int)>(dlsym(handle_, "scripted_reset"));
    answer_ = reinterpret_cast<void (*)(const char*, const char*, int)>(dlsym(handle_, "scripted_answer"));
    count_ = reinterpret_cast<int (*)()>(dlsym(handle_, "scripted_request_count"));
    request_ = reinterpret_cast<const char* (*)(int)>(dlsym(handle_, "scripted_request"));
    reset_(1);
  }
  void reset(bool opened) { reset_(opened ? 1 : 0); }
  // The size travels with the text, so zero bytes and invalid UTF-8 reach the script unchanged.
  void answer(const std::string& task, const std::string& text) {
    answer_(task.c_str(), text.data(), static_cast<int>(text.size()));
  }
  int requestCount() { return count_(); }
  // Copies the text at once, because the pointer refers to the library's own list, which reset
  // clears.
  std::string request(int i) { return request_(i); }

 private:
  void* handle_;
  void (*reset_)(int);
  void (*answer_)(const char*, const char*, int);
  int (*count_)();
  const char* (*request_)(int);
};

}  // namespace vexo_manager::test_support
