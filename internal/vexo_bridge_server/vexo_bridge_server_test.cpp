// The register access service in process, with real gRPC clients and the emulated register.
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>

#include "internal/grpc_serving/grpc_text.h"
#include "internal/vexo_bridge_server/server_fixture.h"

namespace vexo_bridge_server {
namespace {

using testing::eventually;
using testing::PosClient;
using vexo_manager::test_support::memoryStream;
using Stub = vexo::VexoService::Stub;
using Service = testing::ServerFixture;

const std::set<std::string> kHandWritten = {
    "VexoServiceRegister", "VexoServiceState", "SetVexoServiceSettings", "GetVexoServiceSettings", "VexoCallMethod",
    "Create", "Destroy", "Version", "SetSettings", "GetSettings", "SetSingleSetting", "GetSingleSetting", "IsOpened",
    "Error", "ErrorRecommendation", "ResetError", "SetParam", "GetParam", "LogWrite", "ChangeLabel",
    "IsParamAvailable", "ShowProperties", "ResetParams", "ApplySingleSettings"};

// Builds one list from the .def file and one from the protobuf descriptor, leaving out
// kHandWritten, and compares them as vectors. Order counts as well as content: a driver RPC added
// to the schema needs its .def line at the same position.
TEST(DriverRpcList, MatchesTheServiceDefinition) {
  std::vector<std::string> listed;
#define VEXO_RPC(rpc, method, followUps) listed.push_back(#rpc);
// The renamed form still lists the contract's name. The `Rpc` suffix belongs to the C++ member
// alone, so #rpc matches the descriptor here too.
#define VEXO_RPC_RENAMED(rpc, method, followUps) listed.push_back(#rpc);
#include "internal/vexo_bridge_server/driver_rpcs.def"
  std::vector<std::string> defined;
  // The service is found through the file of one of its messages, so the test reads the
  // compiled-in schema and needs no running server.
  const auto* service = vexo::Result::descriptor()->file()->FindServiceByName("VexoService");
  for (int i = 0; i < service->method_count(); ++i)
    if (!kHandWritten.count(service->method(i)->name())) defined.push_back(service->method(i)->name());
  EXPECT_EQ(listed, defined);
  // The comparison above would still pass if an RPC vanished from both the schema and the .def
  // file; the fixed count catches that, and must be changed together with the contract.
  EXPECT_EQ(listed.size(), 109u);
}

// Every unary RPC of the schema is served: with no session, each answers NOT_FOUND.
TEST_F(Service, EveryRpcIsProvided) {
  PosClient client(port_);
  // A generic stub calls a method by its path with raw bytes, so the loop can reach every unary
  // RPC without naming its request and response types.
  grpc::GenericStub generic(client.channel);
  const auto* service = vexo::Result::descriptor()->file()->FindServiceByName("VexoService");
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    // The registration stream has no single request to answer, so it cannot go through UnaryCall.
    if (m->client_streaming()) continue;
    grpc::ClientContext ctx;
    grpc::Slice nothing("");
    // Zero bytes parse as a message with no field set, which serves as a request of whatever type
    // the method takes.
    grpc::ByteBuffer empty(&nothing, 1), reply;
    std::promise<grpc::Status> done;
    generic.UnaryCall(&ctx, "/vexo.VexoService/" + m->name(), grpc::StubOptions(), &empty, &reply,
                      [&](grpc::Status st) { done.set_value(st); });
    // Waiting here also keeps ctx, empty, reply and done alive until the callback has run; they
    // are locals of this iteration and gRPC holds pointers to them.
    auto st = done.get_future().get();
    // A method missing from the service would come back as UNIMPLEMENTED. NOT_FOUND with the text
    // checked next shows that the call reached the identification step.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << m->name() << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), "Client is not found") << m->name();
  }
}

// Follows one session through its states: registered without a driver, created, then removed when
// the stream closes. Calls are refused with a different status in each: UNAVAILABLE before Create,
// ALREADY_EXISTS for a second Create, NOT_FOUND once the session is gone.
TEST_F(Service, RegistrationFilesASessionThatEndsWithTheStream) {
  PosClient client(port_);
  ASSERT_EQ(client.Register({{"bridge-type", "2"}}), 0);
  auto session = onlySession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->BridgeType, 2);

  // Registered, no driver yet.
  EXPECT_EQ(client.method(&Stub::Beep), -1000 - grpc::StatusCode::UNAVAILABLE);
  vexo::VersionString version;
  auto st = client.call(&Stub::Version, google::protobuf::Empty(), &version);
  EXPECT_EQ(st.error_message(), "Vexo instanse is not created");

  // Messages on the stream get no answer; the stream stays open.
  ASSERT_TRUE(client.stream->Write(google::protobuf::Empty()));
  ASSERT_TRUE(client.stream->Write(google::protobuf::Empty()));

  ASSERT_EQ(client.create("any"), 0);
  EXPECT_GT(session->UserSocket, 0);
  // The client helper returns the driver's result code, or -1000 minus the gRPC status code when
  // the call itself fails. ALREADY_EXISTS is 6, so this expects -1006, which cannot be mistaken
  // for a driver code such as 52.
  EXPECT_EQ(client.create(), -1000 - grpc::StatusCode::ALREADY_EXISTS);
  // Keeps the instance reachable after the session has let go of it, so that its state can be
  // checked once the stream has ended.
  auto vexo = session->Vexo();

  client.Unregister();
  // The end of a stream is handled on a worker thread, after Unregister may already have returned,
  // so the removal has to be polled for.
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  EXPECT_FALSE(session->IsVexoCreated());
  EXPECT_FALSE(vexo->IsOpened());  // destroyed: the binding no longer reaches the library
  // The connection is the same one as before, but no session is filed under its address any more.
  EXPECT_EQ(client.method(&Stub::Beep), -1000 - grpc::StatusCode::NOT_FOUND);
  auto log = vbsMessages();
  EXPECT_NE(std::find(log.begin(), log.end(), "Драйвер успешно удалён\n"), log.end());
  EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string& m) { return m.ends_with(" отключился\n"); }),
            log.end());
}

// With no instance the destroy step at the end of the stream fails. That failure is logged, and
// the session must still leave the map, or its address would stay occupied.
TEST_F(Service, AStreamThatNeverCreatedItsDriverIsStillRemoved) {
  PosClient client(port_);
  ASSERT_EQ(client.Register(), 0);
  client.Cancel();
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  // The log is polled separately, so the test does not depend on whether the record is written
  // before or after the session leaves the map.
  ASSERT_TRUE(eventually([&] {
    auto log = vbsMessages();
    return std::find(log.begin(), log.end(),
                     "Ошибка деструктора драйвера ККТ rpc error: code = Unavailable desc = Vexo instanse is not created\n") !=
           log.end();
  }));
}

// Covers both ways of identification: by the `serialnumber` metadata and, failing that, by the
// caller's address. The second client has no session at its own address, so each of its successes
// must come from the serial number.
TEST_F(Service, OtherConnectionsReachASessionOnlyThroughItsSerialNumber) {
  auto first = openedClient(R"({"Emulator":{"SerialNumber":"0123456789"}})");
  ASSERT_EQ(onlySession()->Info().SerialNumber, "0123456789");

  PosClient second(port_);  // a connection of its own, never registered
  vexo::State state;
  EXPECT_EQ(second.call(&Stub::IsOpened, google::protobuf::Empty(), &state).error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_TRUE(second.call(&Stub::IsOpened, google::protobuf::Empty(), &state, {{"serialnumber", "0123456789"}}).ok());
  EXPECT_TRUE(state.state());
  // An unknown serial number is not refused at once: the lookup falls back to the address, which
  // finds nothing for this client either.
  EXPECT_EQ(second.call(&Stub::IsOpened, google::protobuf::Empty(), &state, {{"serialnumber", "999"}}).error_code(),
            grpc::StatusCode::NOT_FOUND);

  // Two values: the metadata is ignored without its record.
  auto ctx = second.context();
  ctx->AddMetadata("serialnumber", "0123456789");
  ctx->AddMetadata("serialnumber", "0123456789");
  EXPECT_EQ(second.stub->IsOpened(ctx.get(), google::protobuf::Empty(), &state).error_code(),
            grpc::StatusCode::NOT_FOUND);
  auto log = vbsMessages();
  // The number was sent in two calls, but the call that carried it twice leaves no such record, so
  // the count stays at 1.
  EXPECT_EQ(std::count(log.begin(), log.end(), "Metadata serialNumber = 0123456789"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "ККТ с ЗН 999 НЕ найдена [-]. Ищем по адресу и сокету ..."), 1);
}

// Writes and reads back each parameter type at its edge values, then checks which incomplete
// requests are refused and with what text.
TEST_F(Service, ParametersOfEveryType) {
  auto client = openedClient();
  auto set = [&](vexo::ParamIn in) {
    google::protobuf::Empty out;
    return client->call(&Stub::SetParam, in, &out);
  };
  // mutable_value() creates an empty value message. Without it the request would fail earlier,
  // with "Param value is nil", and the per-type refusals below would not be reached.
  auto param = [](int id, vexo::Type type) {
    vexo::ParamIn in;
    in.mutable_id()->set_id(id);
    in.mutable_id()->set_type(type);
    in.mutable_value();
    return in;
  };

  ASSERT_TRUE(client->setNumber(65554, 4294967297ull).ok());  // low 32 bits
  EXPECT_EQ(client->get(65554, vexo::TNumber).number_value(), 1u);
  // 4294967295 is 2^32 - 1, the largest number that survives the cut to 32 bits; 4294967297 above
  // is 2^32 + 1 and comes back as 1.
  ASSERT_TRUE(client->setNumber(65555, 4294967295ull).ok());
  EXPECT_EQ(client->get(65555, vexo::TNumber).number_value(), 4294967295ull);
  ASSERT_TRUE(client->setString(65536, "Молоко «Домик» <1л> & ☕").ok());
  EXPECT_EQ(client->get(65536, vexo::TString).string_value(), "Молоко «Домик» <1л> & ☕");
  ASSERT_TRUE(client->setString(65547, "").ok());
  EXPECT_EQ(client->get(65547, vexo::TString).string_value(), "");
  // The largest finite double, compared exactly: a loss of digits on the way through text or a
  // narrower type would show here.
  ASSERT_TRUE(client->setDouble(65548, 1.7976931348623157e308).ok());
  EXPECT_EQ(client->get(65548, vexo::TDouble).double_value(), 1.7976931348623157e308);

  auto flag = param(65559, vexo::TBoolean);
  flag.mutable_value()->set_boolean_value(true);
  flag.set_is_user(true);
  flag.set_is_printable(false);
  ASSERT_TRUE(set(flag).ok());
  EXPECT_TRUE(client->get(65559, vexo::TBoolean).boolean_value());

  auto when = param(65558, vexo::TDateTime);
  auto* d = when.mutable_value()->mutable_datetime_value();
  // Month 13 is deliberate. An out-of-range date is carried over rather than refused, so month 13
  // of 2024 reads back as January 2025 with the day and time unchanged.
  d->set_year(2024), d->set_month(13), d->set_day(5), d->set_hour(14), d->set_minute(7), d->set_second(9);
  ASSERT_TRUE(set(when).ok());
  auto read = client->get(65558, vexo::TDateTime).datetime_value();
  EXPECT_EQ(grpc_serving::MessageJson(read), R"({"year":2025,"month":1,"day":5,"hour":14,"minute":7,"second":9})");

  auto bytes = param(66340, vexo::TArray);
  // The length is passed explicitly because the first byte is zero; built from the bare literal,
  // the string would be empty. The last byte, 0xff, is not valid UTF-8, so the value must travel
  // as bytes.
  bytes.mutable_value()->set_array_value(std::string("\0\1\2\xff", 4));
  bytes.set_is_printable(false);
  ASSERT_TRUE(set(bytes).ok());
  EXPECT_EQ(client->get(66340, vexo::TArray).array_value(), std::string("\0\1\2\xff", 4));

  // Presence refusals: an absent member is refused, its zero value is not.
  struct Refusal {
    vexo::Type type;
    const char* text;
  };
  for (auto [type, text] : {Refusal{vexo::TNumber, "Number value is nil"}, Refusal{vexo::TString, "String value is nil"},
                            Refusal{vexo::TBoolean, "Boolean value is nil"}, Refusal{vexo::TDouble, "Double value is nil"},
                            Refusal{vexo::TDateTime, "Datetime value is nil"},
                            Refusal{static_cast<vexo::Type>(7), "Unsupported param type"}}) {
    // The same id is used for every type, so the refusal depends on the type and the missing
    // member, not on the parameter. Type 7 stands for a type that the service does not handle.
    auto st = set(param(65536, type));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << text;
    EXPECT_EQ(st.error_message(), text);
  }
  // An explicit false counts as present, unlike the value message with no member set that was
  // refused above.
  auto zero = param(65536, vexo::TBoolean);
  zero.mutable_value()->set_boolean_value(false);
  EXPECT_TRUE(set(zero).ok());
  // Arrays are the exception: an absent array value is accepted.
  EXPECT_TRUE(set(param(65536, vexo::TArray)).ok());
  EXPECT_EQ(set(vexo::ParamIn()).error_message(), "Param id is nil");
  // The id is present here and the whole value message is missing, which gives a different text
  // from a value message without the right member.
  vexo::ParamIn noValue;
  noValue.mutable_id()->set_id(65536);
  EXPECT_EQ(set(noValue).error_message(), "Param value is nil");

  // Reading refuses an unknown type with the same text as writing.
  vexo::ParamId unsupported;
  unsupported.set_type(static_cast<vexo::Type>(7));
  vexo::ParamOut out;
  EXPECT_EQ(client->call(&Stub::GetParam, unsupported, &out).error_message(), "Unsupported param type");
  EXPECT_EQ(client->method(&Stub::Beep), 0) << "the session goes on";
}

// CloseShiftFlag marks that the next report closes the shift. Writing 0 to parameter 65546 sets
// it, and another value clears it; the test after this one shows the event that depends on it.
TEST_F(Service, CloseShiftFlagFollowsTheLastParameterWrite) {
  auto client = openedClient();
  auto session = onlySession();
  auto flag = [&] {  // under Mu, as the service keeps it
    std::lock_guard lock(session->Mu);
    return session->CloseShiftFlag;
  };
  // A refused write still decides the mark.
  vexo::ParamIn in;
  // The type says string while the value holds a number. The write is refused for the missing
  // string, yet the number 0 next to this id is enough to set the mark.
  in.mutable_id()->set_id(65546);
  in.mutable_id()->set_type(vexo::TString);
  in.mutable_value()->set_number_value(0);
  google::protobuf::Empty out;
  EXPECT_EQ(client->call(&Stub::SetParam, in, &out).error_message(), "String value is nil");
  EXPECT_TRUE(flag());
  // 2 is not the shift-closing report, so this write takes the mark back.
  ASSERT_TRUE(client->setNumber(65546, 2).ok());
  EXPECT_FALSE(flag());
}

// Events a terminal receives from a shift with a marked receipt run through the RPCs.
TEST_F(Service, ShiftAndReceiptRaiseTerminalEvents) {
  // In-memory streams take the place of a terminal's subscriptions; each keeps what was sent to
  // it, so the counts below show which RPC raised which event.
  auto client = openedClient();
  auto session = onlySession();
  auto cashier = memoryStream<dkkt_tspiot::CashierInfo>();
  auto receipts = memoryStream<dkkt_tspiot::ReceiptImcData>();
  auto opened = memoryStream<google::protobuf::Empty>();
  auto closed = memoryStream<google::protobuf::Empty>();
  auto errors = memoryStream<dkkt_tspiot::Error>();
  using Streams = vexo_manager::ClientVexo::Streams;
  // The streams are set on the session directly, before the first driver call, so that no event is
  // missed.
  session->SetStream(&Streams::CashierRegistration, vexo_manager::StreamHandle<dkkt_tspiot::CashierInfo>(cashier));
  session->SetStream(&Streams::ReceiptData, vexo_manager::StreamHandle<dkkt_tspiot::ReceiptImcData>(receipts));
  session->SetStream(&Streams::OpenShift, vexo_manager::StreamHandle<google::protobuf::Empty>(opened));
  session->SetStream(&Streams::CloseShift, vexo_manager::StreamHandle<google::protobuf::Empty>(closed));
  session->SetStream(&Streams::Error, vexo_manager::StreamHandle<dkkt_tspiot::Error>(errors));

  ASSERT_TRUE(client->setString(65570, "Иванов И.И.").ok());
  ASSERT_EQ(client->method(&Stub::OperatorLogin), 0);
  ASSERT_EQ(cashier->sent().size(), 1u);
  EXPECT_EQ(cashier->sent()[0].operator_name(), "Иванов И.И.");
  ASSERT_EQ(client->method(&Stub::OpenShift), 0);
  // Both OperatorLogin and OpenShift tell the terminal about the cashier, which makes two events
  // by now.
  EXPECT_EQ(cashier->sent().size(), 2u);
  EXPECT_EQ(opened->sent().size(), 1u);

  // A driver failure travels in Result, reaches the error stream, and raises no receipt event.
  EXPECT_EQ(client->method(&Stub::CloseReceipt), 52);
  ASSERT_EQ(errors->sent().size(), 1u);
  EXPECT_EQ(errors->sent()[0].code(), 52u);
  // Still 2: the failed CloseReceipt sent an error and no cashier event.
  EXPECT_EQ(cashier->sent().size(), 2u);

  // The marking code goes through validation first and is then written again for the item itself;
  // the receipt event must carry it unchanged.
  const std::string imc = "0104600439931256215Kyt4HIcLCw(Q";
  ASSERT_TRUE(client->setString(65572, imc).ok());
  ASSERT_EQ(client->method(&Stub::BeginMarkingCodeValidation), 0);
  ASSERT_EQ(client->method(&Stub::GetMarkingCodeValidationStatus), 0);
  ASSERT_EQ(client->method(&Stub::AcceptMarkingCode), 0);
  ASSERT_TRUE(client->setNumber(65545, 1).ok());
  ASSERT_EQ(client->method(&Stub::OpenReceipt), 0);
  ASSERT_TRUE(client->setString(65547, "Молоко").ok());
  ASSERT_TRUE(client->setDouble(65548, 80.5).ok());
  ASSERT_TRUE(client->setString(65572, imc).ok());
  ASSERT_EQ(client->method(&Stub::Registration), 0);
  ASSERT_TRUE(client->setDouble(65551, 100).ok());
  ASSERT_EQ(client->method(&Stub::Payment), 0);
  ASSERT_EQ(client->method(&Stub::CloseReceipt), 0);
  // The change: 100 paid less the price of 80.5 leaves 19.5.
  EXPECT_DOUBLE_EQ(client->get(65553, vexo::TDouble).double_value(), 19.5);
  // The whole successful receipt adds one cashier event to the two before it, and one receipt
  // event checked next.
  EXPECT_EQ(cashier->sent().size(), 3u);
  ASSERT_EQ(receipts->sent().size(), 1u);
  EXPECT_EQ(receipts->sent()[0].imc(0).cis(), imc);

  // The shift-closing report chosen, then another parameter written: no event.
  ASSERT_TRUE(client->setNumber(65546, 0).ok());
  // Any later parameter write decides the mark anew, so this unrelated one clears it and the
  // report raises no event.
  ASSERT_TRUE(client->setString(65536, "x").ok());
  ASSERT_EQ(client->method(&Stub::Report), 0);
  EXPECT_EQ(closed->sent().size(), 0u);
  ASSERT_EQ(client->method(&Stub::OpenShift), 0);
  // The same choice of report, this time with no other write before Report, so the mark still
  // holds and the event is sent.
  ASSERT_TRUE(client->setNumber(65546, 0).ok());
  ASSERT_EQ(client->method(&Stub::Report), 0);
  EXPECT_EQ(closed->sent().size(), 1u);

  // An event that cannot be delivered: the shift is open, and the answer says so.
  opened->fail();
  EXPECT_EQ(client->method(&Stub::OpenShift), 0);
  // QueryData refreshes the driver's state, from which parameter 65557 is read; 1 confirms that
  // the shift opened although its event failed.
  ASSERT_EQ(client->method(&Stub::QueryData), 0);
  EXPECT_EQ(client->get(65557, vexo::TNumber).number_value(), 1u);
}

// The 14 here is a driver result carried inside a successful call. A gRPC UNAVAILABLE has the same
// number but would appear as -1014.
TEST_F(Service, MissingEntryPointAnswersFourteen) {
  PosClient client(port_);
  ASSERT_EQ(client.Register(), 0);
  // Loading a library that lacks some entry points succeeds; the gap shows in the calls that need
  // them.
  ASSERT_EQ(client.create(std::nullopt, testing_support::BuildDir() + "/partial"), 0);
  EXPECT_EQ(client.method(&Stub::Open), 14) << "no service entry point: the identification cannot be read";
  EXPECT_EQ(client.method(&Stub::UpdateFnmKeys), 14);
  // Beep does not depend on the missing functions, so it still works in the same session.
  EXPECT_EQ(client.method(&Stub::Beep), 0);
}

// Reads the session report of an instance that is created but not opened, then turns a setting on
// and reads it back.
TEST_F(Service, SessionReportAndSettings) {
  PosClient client(port_);
  ASSERT_EQ(client.Register(), 0);
  ASSERT_EQ(client.create(), 0);
  vexo::SessionInfo info;
  ASSERT_TRUE(client.call(&Stub::VexoServiceState, google::protobuf::Empty(), &info).ok());
  EXPECT_TRUE(info.is_successfully());
  EXPECT_TRUE(info.is_vexo_created());
  // Created and connected are separate states. Open has not been called, so the report has no
  // serial number yet either.
  EXPECT_FALSE(info.is_vexo_connected());
  EXPECT_EQ(info.serial_number(), "");
  EXPECT_EQ(info.error_message(), "Ok");
  EXPECT_EQ(info.arch(), "amd64");
  EXPECT_EQ(info.service_version(), "0.0.0.35-29c33d92");
  EXPECT_NE(info.driver_version(), "");
  EXPECT_GE(info.start().year(), 2024);

  vexo::VexoServiceSettings settings;
  ASSERT_TRUE(client.call(&Stub::GetVexoServiceSettings, google::protobuf::Empty(), &settings).ok());
  EXPECT_FALSE(settings.mute_esm());
  settings.set_mute_esm(true);
  vexo::Result r;
  ASSERT_TRUE(client.call(&Stub::SetVexoServiceSettings, settings, &r).ok());
  // The session keeps the setting inverted: mute_esm true is stored as IsCryptoTasksAvailable
  // false.
  EXPECT_FALSE(onlySession()->IsCryptoTasksAvailable);
  ASSERT_TRUE(client.call(&Stub::GetVexoServiceSettings, google::protobuf::Empty(), &settings).ok());
  EXPECT_TRUE(settings.mute_esm());
}

// SetVexoServiceSettings takes the session's Mu like a driver call does, so a change of settings
// cannot overtake an operation in progress.
TEST_F(Service, MutingWaitsForTheRunningCall) {
  auto client = openedClient(R"({"Emulator":{"Delay":{"libvexo_beep":700}}})");
  ASSERT_EQ(client->method(&Stub::Open), 0);
  // The beep cannot end before 700 ms after its thread started; muting waits for it, so its
  // answer cannot come earlier either (a lower bound: a slow machine only makes it later).
  const auto spawned = std::chrono::steady_clock::now();
  std::thread beep([&] { EXPECT_EQ(client->method(&Stub::Beep), 0); });
  // Waits until the beep holds Mu. A failed try_lock means that it does; a successful one is
  // undone at once, and the comma expression yields false so that polling goes on. Without this
  // wait the settings call could get in first and prove nothing.
  ASSERT_TRUE(eventually([&] { return !onlySession()->Mu.try_lock() || (onlySession()->Mu.unlock(), false); }));
  vexo::VexoServiceSettings settings;
  settings.set_mute_esm(true);
  vexo::Result r;
  ASSERT_TRUE(client->call(&Stub::SetVexoServiceSettings, settings, &r).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - spawned, std::chrono::milliseconds(700));
  beep.join();
}

// gRPC runs its callbacks on a couple of threads shared by the whole process: two registers
// busy in long driver calls must not take them all, or every other register would wait.
TEST_F(Service, TwoSlowDriverCallsDoNotHoldUpAThirdRegister) {
  // Five seconds leave ample time for the third register's answer to arrive while the first two
  // are still busy.
  const std::string slow = R"({"Emulator":{"Delay":{"libvexo_beep":5000}}})";
  auto first = openedClient(slow), second = openedClient(slow), third = openedClient();
  // The sessions are collected once, before the long calls start, because the check below needs
  // all three and not a single one.
  std::vector<vexo_manager::ClientPtr> sessions = manager_->Clients();
  // Probes a session's Mu without keeping it: a failed try_lock means that a call is running
  // there.
  auto busy = [](const vexo_manager::ClientPtr& session) {
    if (!session->Mu.try_lock()) return true;
    session->Mu.unlock();
    return false;
  };
  auto firstBeep = std::async(std::launch::async, [&] { return first->method(&Stub::Beep); });
  auto secondBeep = std::async(std::launch::async, [&] { return second->method(&Stub::Beep); });
  // Exactly two busy sessions means that both beeps have passed identification and hold their own
  // Mu; the third register is free.
  ASSERT_TRUE(eventually([&] { return std::count_if(sessions.begin(), sessions.end(), busy) == 2; }));
  EXPECT_EQ(third->method(&Stub::Beep), 0);
  // The third answer came while both long calls were still inside the driver.
  EXPECT_EQ(firstBeep.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // A timeout from a zero wait says that the call has not returned. Had the third beep been queued
  // behind the slow ones, they would be ready by now.
  EXPECT_EQ(secondBeep.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(firstBeep.get(), 0);
  EXPECT_EQ(secondBeep.get(), 0);
}

// The client goes away while a long driver call runs: the call finishes, the clean-up waits
// for it and destroys the driver once.
TEST_F(Service, DisconnectDuringALongCall) {
  auto client = openedClient(R"({"Emulator":{"Delay":{"libvexo_beep":700}}})");
  ASSERT_EQ(client->method(&Stub::Open), 0);
  std::thread beep([&] { EXPECT_EQ(client->method(&Stub::Beep), 0); });
  // Mu must already be held by the beep before the cancel; otherwise the clean-up might destroy
  // the driver first and the beep would be refused.
  ASSERT_TRUE(eventually([&] { return !onlySession()->Mu.try_lock() || (onlySession()->Mu.unlock(), false); }));
  // This ends the registration stream. The beep is a call of its own on the same connection and
  // keeps running.
  client->Cancel();
  beep.join();
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  auto log = vbsMessages();
  // Exactly one record: the driver is destroyed once, after the beep has released Mu.
  EXPECT_EQ(std::count(log.begin(), log.end(), "Драйвер успешно удалён\n"), 1);
}

// Destroy removes the instance but leaves the session registered, so the same client can create
// another without opening a new stream.
TEST_F(Service, DestroyThenCreateAgain) {
  auto client = openedClient();
  google::protobuf::Empty out;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(client->call(&Stub::Destroy, google::protobuf::Empty(), &out).ok());
  // The server runs inside the test process, so its lock trace lands in the captured output.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "    Destroy lock\n    Destroy unlock\n");
  vexo::VersionString version;
  // The text names the missing instance, not "Client is not found": the session itself is still
  // there.
  EXPECT_EQ(client->call(&Stub::Version, google::protobuf::Empty(), &version).error_message(),
            "Vexo instanse is not created");
  // A library that cannot be loaded is reported as driver code 15, not as a failed call.
  EXPECT_EQ(client->create(std::nullopt, "/nonexistent/lib"), 15);
  // A failed Create must leave no half-made instance behind, or the next one would be answered
  // ALREADY_EXISTS.
  EXPECT_FALSE(onlySession()->IsVexoCreated());
  ASSERT_EQ(client->create(), 0);
  ASSERT_TRUE(client->call(&Stub::Version, google::protobuf::Empty(), &version).ok());
  EXPECT_NE(version.version(), "");
}

// Fixes the order of the five records around a call: the call and its caller, the failed
// identification, the request, the response, and the outcome. The client's port varies, so lines
// with an address are matched at their ends.
TEST_F(Service, CallLogRecordsOfARefusedCall) {
  PosClient client(port_);
  vexo::State state;
  ASSERT_EQ(client.call(&Stub::IsOpened, google::protobuf::Empty(), &state).error_code(), grpc::StatusCode::NOT_FOUND);
  auto lines = vexo_manager::test_support::readLogLines(dir_ + "qgs_vexo.log");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0]["msg"].get<std::string>().starts_with("[/vexo.VexoService/IsOpened] 127.0.0.1:"));
  EXPECT_EQ(lines[1]["msg"], "Данный клиент не зарегистрирован ...");
  EXPECT_EQ(lines[2]["msg_json <"], nlohmann::json::object());
  EXPECT_FALSE(lines[2].contains("msg"));
  EXPECT_EQ(lines[3]["msg_json >"], nullptr);
  EXPECT_TRUE(lines[4]["msg"].get<std::string>().starts_with("Запрос клиент 127.0.0.1:"));
  EXPECT_TRUE(lines[4]["msg"].get<std::string>().ends_with(
      " обработан с ошибкой: rpc error: code = NotFound desc = Client is not found"));
}

// A large request is logged as its head and its full length, so a few calls cannot rotate the
// shop's history out of the log.
TEST_F(Service, CallLogCarriesAHeadOfALargeRequest) {
  PosClient client(port_);
  vexo::ParamIn in;
  in.mutable_id()->set_id(66340);
  in.mutable_id()->set_type(vexo::TArray);
  // 3 << 20 is 3145728 bytes: far more than the logged head, yet below the 4194304-byte bound of
  // the next test, so the request does reach the handler and its log.
  in.mutable_value()->set_array_value(std::string(3 << 20, 'x'));
  google::protobuf::Empty out;
  // No session is needed: the request is logged even when identification refuses the call.
  ASSERT_EQ(client.call(&Stub::SetParam, in, &out).error_code(), grpc::StatusCode::NOT_FOUND);
  auto lines = vexo_manager::test_support::readLogLines(dir_ + "qgs_vexo.log");
  ASSERT_EQ(lines.size(), 5u);
  const auto request = lines[2]["msg_json <"].get<std::string>();
  // The 32 characters spare are for the suffix. With a seven-digit length, "... (1234567 bytes)"
  // takes 19.
  EXPECT_LE(request.size(), grpc_serving::kLoggedHead + 32);
  EXPECT_TRUE(request.starts_with(R"({"id":{"id":66340,"type":)")) << request.substr(0, 40);
  // The length given is that of the complete JSON text, not of the head that was kept nor of the
  // array in the request.
  EXPECT_TRUE(request.ends_with(fmt::format("... ({} bytes)", grpc_serving::MessageJson(in).size())))
      << request.substr(request.size() - 40);
}

// A message over the receive limit is rejected by gRPC itself, so no handler runs and the call log
// gains nothing.
TEST_F(Service, OversizedRequestIsRefusedBeforeAnyHandler) {
  auto client = openedClient();
  const auto before = vbsMessages().size();
  vexo::ParamIn in;
  in.mutable_id()->set_id(66340);
  in.mutable_id()->set_type(vexo::TArray);
  // One byte over 4 MiB in the array alone; the other fields only add to it.
  in.mutable_value()->set_array_value(std::string(4194304 + 1, 'x'));
  google::protobuf::Empty out;
  EXPECT_EQ(client->call(&Stub::SetParam, in, &out).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(vbsMessages().size(), before);
  // The refusal concerns that one call: the connection, the session and its driver stay usable.
  EXPECT_EQ(client->method(&Stub::Beep), 0);
}

// Drives the library through its JSON interface, where the function is named inside the request
// text instead of by the RPC.
TEST_F(Service, JsonCallsGoThroughVexoCallMethod) {
  auto client = openedClient();
  vexo::StringIn in;
  in.set_string_value(R"({"methodName":"libvexo_is_opened"})");
  vexo::StringOut out;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(client->call(&Stub::VexoCallMethod, in, &out).ok());
  auto printed = ::testing::internal::GetCapturedStdout();
  // The driver's JSON answer is passed back as text with its own error object; the outcome is also
  // given in the Result field checked next.
  EXPECT_EQ(out.string_value(), R"({"result":{"error":0,"description":""},"isOpened":true})");
  EXPECT_EQ(out.result().result(), 0);
  // The function name and result are printed between the lock and unlock lines, so the driver call
  // runs while the session is locked.
  EXPECT_EQ(printed, "    VexoCallMethod lock\nlibvexo_is_opened\n{0 Ошибок нет}\n    VexoCallMethod unlock\n");
}

}  // namespace
}  // namespace vexo_bridge_server
