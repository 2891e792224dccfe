#include "internal/vexo_manager/vexo_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "internal/vexo_manager/test_support.h"

namespace vexo_manager {
namespace {

using test_support::ManagerFixture;
using test_support::withSerial;

using Registry = ManagerFixture;

// A version 4 UUID in canonical lower-case form (by hand: std::regex warns in sanitizer builds).
bool isUuid4(const std::string& text) {
  constexpr std::string_view shape = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (shape[i] == 'x' ? !hex : shape[i] == 'y' ? std::string_view("89ab").find(c) == std::string_view::npos
                                                 : c != shape[i])
      return false;
  }
  return true;
}

TEST_F(Registry, CreateClientMakesAFreshSessionAtTheEndOfTheList) {
  auto first = manager_->CreateClient();
  auto second = manager_->CreateClient();
  EXPECT_TRUE(isUuid4(first->Guid)) << first->Guid;
  EXPECT_FALSE(isUuid4("01234567-89ab-3def-8123-456789abcdef"));  // the check itself: version 3
  EXPECT_FALSE(isUuid4("01234567-89ab-4def-c123-456789abcdef"));  // another variant
  EXPECT_NE(first->Guid, second->Guid);
  EXPECT_EQ(manager_->Clients(), (std::vector<ClientPtr>{first, second}));

  EXPECT_FALSE(first->IsVexoCreated());
  EXPECT_EQ(first->Info(), EcrInfo{});
  EXPECT_EQ(first->StreamError(), nullptr);
  EXPECT_EQ(first->StreamImcPermissionRequest(), nullptr);
  EXPECT_EQ(first->Manager, manager_.get());
  EXPECT_FALSE(first->IsImcPermit());
  EXPECT_EQ(first->ImcPermissionReason(), "");
  EXPECT_TRUE(first->IsCryptoTasksAvailable);
  EXPECT_FALSE(first->CryptoInProcess);
  EXPECT_EQ(first->UserSocket, 0);
  EXPECT_EQ(first->BridgeType, 0);
  EXPECT_FALSE(first->CloseShiftFlag);
  EXPECT_LE(std::chrono::system_clock::now() - first->Started, std::chrono::minutes(1));

  EXPECT_EQ(manager_->FindClientByGuid(second->Guid), second);
  EXPECT_EQ(manager_->FindClientByGuid("nope"), nullptr);
}

TEST_F(Registry, UnRegisterRemovesThisVerySessionAndClearsItsDriver) {
  auto a = emulatorClient();
  auto b = manager_->CreateClient();
  auto stranger = std::make_shared<ClientVexo>("x", manager_.get());
  manager_->UnRegisterClientVexo(stranger);
  EXPECT_EQ(manager_->Clients().size(), 2u);

  manager_->UnRegisterClientVexo(a);
  EXPECT_EQ(manager_->Clients(), std::vector<ClientPtr>{b});
  EXPECT_FALSE(a->IsVexoCreated());
}

TEST_F(Registry, FindBySerialNumberWantsAConnectedDriverAndTakesTheEarliest) {
  auto noDriver = manager_->CreateClient();
  noDriver->SetInfo(withSerial("0001"));
  auto closed = emulatorClient("", /*open=*/false);
  closed->SetInfo(withSerial("0001"));
  auto first = emulatorClient();
  first->SetInfo(withSerial("0001"));
  auto second = emulatorClient();
  second->SetInfo(withSerial("0001"));
  auto unread = emulatorClient();  // identification not read yet: empty serial number

  EXPECT_EQ(manager_->FindClientBySerialNumber("0001"), first);
  EXPECT_EQ(manager_->FindClientBySerialNumber(""), unread);
  EXPECT_EQ(manager_->FindClientBySerialNumber("0002"), nullptr);
  // The session without a driver was tested and logged its error line.
  auto messages = vbsMessages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "При попытке IsVexoConnected - драйвер не создан"),
            messages.end());
}

TEST_F(Registry, LogClientsWritesBothLogsNumberedFromZero) {
  manager_->LogClients();
  manager_->CreateClient()->SetInfo(withSerial("0001"));
  manager_->CreateClient();
  manager_->LogClients();
  const std::vector<std::string> expected = {"Подключенные кассы", "Подключенные кассы", "0. 0001", "1. "};
  EXPECT_EQ(vbsMessages(), expected);
  EXPECT_EQ(lbsMessages(), expected);
}

TEST(AddressFromPeer, ConvertsGrpcPeerText) {
  EXPECT_EQ(AddressFromPeer("ipv4:127.0.0.1:41994"), "127.0.0.1:41994");
  EXPECT_EQ(AddressFromPeer("ipv6:%5B::1%5D:38798"), "[::1]:38798");
  EXPECT_EQ(AddressFromPeer(""), std::nullopt);
  EXPECT_EQ(AddressFromPeer("unix:/tmp/sock"), std::nullopt);
}

using Map = ManagerFixture;

TEST_F(Map, LookupsAndAddresses) {
  ClientMap map;
  ::testing::internal::CaptureStdout();
  map.PrintMap();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Нет подключенных клиентов.\n");
  EXPECT_EQ(map.GetClientVexo("ipv4:127.0.0.1:1"), nullptr);
  EXPECT_EQ(map.GetClientVexoBySerialNumber(""), nullptr);

  auto a = manager_->CreateClient();
  a->SetInfo(withSerial("0001"));
  auto b = manager_->CreateClient();
  map.RegisterClientVexo("127.0.0.1:5000", a);
  map.RegisterClientVexo("[::1]:6000", b);
  EXPECT_EQ(map.GetClientVexo("ipv4:127.0.0.1:5000"), a);
  EXPECT_EQ(map.GetClientVexo("ipv6:%5B::1%5D:6000"), b);
  EXPECT_EQ(map.GetClientVexo(""), nullptr);
  EXPECT_EQ(map.GetClientVexoBySerialNumber("0001"), a);
  EXPECT_EQ(map.GetClientVexoBySerialNumber(""), b);
  EXPECT_EQ(map.GetClientAddress(b).value(), "[::1]:6000");
  auto stranger = std::make_shared<ClientVexo>(b->Guid, manager_.get());  // same contents, other session
  EXPECT_EQ(map.GetClientAddress(stranger).error().text(), "Клиент не найден");

  ::testing::internal::CaptureStdout();
  map.PrintMap();
  auto printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.substr(0, printed.find('\n') + 1), "Список клиентов:\n");
  EXPECT_NE(printed.find("Адрес: 127.0.0.1:5000 | ЗН: 0001 | Клиент: {Guid:" + a->Guid), std::string::npos);

  map.RegisterClientVexo("127.0.0.1:5000", b);  // replaces
  EXPECT_EQ(map.GetClientVexoByAddress("127.0.0.1:5000"), b);
  map.UnRegisterClientVexo("127.0.0.1:5000");
  map.UnRegisterClientVexo("absent:1");
  EXPECT_EQ(map.GetClientVexoByAddress("127.0.0.1:5000"), nullptr);
}

// Many threads create, find and remove sessions while others run driver calls on them: under Mu
// as the register access service does, and without it as the terminal's service does. No call
// may reach the driver with a destroyed handle (the emulator would answer it -1 or nothing).
TEST_F(Registry, ConcurrentUseStaysConsistent) {
  ClientMap map;
  std::atomic<bool> stop = false;
  std::atomic<int> lockedCalls = 0, unlockedCalls = 0;
  std::mutex faultsMu;
  std::vector<std::string> faults;
  auto fault = [&](std::string text) {
    std::lock_guard lock(faultsMu);
    faults.push_back(std::move(text));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto c = emulatorClient();
        const auto address = fmt::format("127.0.0.1:{}", t * 1000 + i);
        map.RegisterClientVexo(address, c);
        (void)c->InitEcrInfo();
        manager_->FindClientBySerialNumber(c->Info().SerialNumber);
        if (i == 0) {  // the checkers must meet live sessions at least once, however threads are scheduled
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while ((lockedCalls == 0 || unlockedCalls == 0) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        }
        {
          std::lock_guard lock(c->Mu);
          c->EndAndDestroyVexo();
        }
        manager_->UnRegisterClientVexo(c);
        EXPECT_TRUE(map.UnRegisterClientVexo(address, c));
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      for (const auto& c : manager_->Clients()) {
        std::lock_guard lock(c->Mu);
        if (auto vexo = c->Vexo()) {
          if (auto st = vexo->Beep(); !st) fault("Beep under Mu: " + st.error().text());
          ++lockedCalls;
        }
      }
      map.GetClientVexoBySerialNumber("");
      manager_->LogClients();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      for (const auto& c : manager_->Clients()) {
        c->IsVexoConnected();
        auto answer = c->ServiceCall("ecrInfo");
        if (answer.error) {
          const auto& text = answer.error->text();
          // A destroy between the call's look at the instance and the driver call arrives wrapped.
          if (!text.ends_with("Driver instance is destroyed") && text != "Нет связи: не создан драйвер для данного клиента")
            fault("service call without Mu: " + text);
        } else {
          ++unlockedCalls;
        }
      }
    }
  });
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  threads[3].join();
  threads[4].join();
  EXPECT_TRUE(manager_->Clients().empty());
  EXPECT_EQ(map.GetClientVexoBySerialNumber(""), nullptr);
  EXPECT_THAT(faults, ::testing::IsEmpty());
  EXPECT_GT(lockedCalls, 0);
  EXPECT_GT(unlockedCalls, 0);
}

TEST(ClientMapRemoval, RemovesAnAddressOnlyWhileItNamesTheSameSession) {
  ClientMap map;
  auto first = std::make_shared<ClientVexo>("a", nullptr);
  auto second = std::make_shared<ClientVexo>("b", nullptr);
  map.RegisterClientVexo("127.0.0.1:5000", first);
  map.RegisterClientVexo("127.0.0.1:5000", second);  // a second stream on the same connection
  EXPECT_FALSE(map.UnRegisterClientVexo("127.0.0.1:5000", first));
  EXPECT_EQ(map.GetClientVexoByAddress("127.0.0.1:5000"), second);
  EXPECT_TRUE(map.UnRegisterClientVexo("127.0.0.1:5000", second));
  EXPECT_EQ(map.GetClientVexoByAddress("127.0.0.1:5000"), nullptr);
}

// A register is present from its first session with that serial number to its last one's end;
// a second session of the same register, or a session without a serial, changes nothing.
TEST_F(Registry, RegisterPresenceFollowsTheSessionsOfASerialNumber) {
  std::vector<std::string> told;
  manager_->OnRegisterPresence(
      [&](const std::string& serial, bool present) { told.push_back((present ? "+" : "-") + serial); });
  auto first = manager_->CreateClient();
  auto second = manager_->CreateClient();
  auto anonymous = manager_->CreateClient();
  first->SetInfo(withSerial("111"));
  second->SetInfo(withSerial("111"));
  EXPECT_EQ(told, std::vector<std::string>{"+111"});

  first->SetInfo(withSerial("111"));  // read again, unchanged
  manager_->UnRegisterClientVexo(first);
  manager_->UnRegisterClientVexo(anonymous);
  EXPECT_EQ(told, std::vector<std::string>{"+111"});

  second->SetInfo(withSerial("222"));  // the session now talks to another register
  EXPECT_EQ(told, (std::vector<std::string>{"+111", "-111", "+222"}));
  manager_->UnRegisterClientVexo(second);
  second->SetInfo(withSerial("333"));  // a session that has left is no register of the service
  EXPECT_EQ(told, (std::vector<std::string>{"+111", "-111", "+222", "-222"}));
}

// Sessions of one register come and go on many threads: once they are all gone the observer
// has told as many arrivals as departures, alternating.
TEST_F(Registry, RegisterPresenceStaysInOrderUnderConcurrentSessions) {
  std::vector<bool> told;  // the observer's calls never cross, so no lock here
  manager_->OnRegisterPresence([&](const std::string&, bool present) { told.push_back(present); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < 200; ++i) {
        auto client = manager_->CreateClient();
        client->SetInfo(withSerial("777"));
        manager_->UnRegisterClientVexo(client);
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(told.empty());
  ASSERT_EQ(told.size() % 2, 0u);
  for (size_t i = 0; i < told.size(); ++i) EXPECT_EQ(told[i], i % 2 == 0) << i;
}

}  // namespace
}  // namespace vexo_manager
