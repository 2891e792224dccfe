// Both wire contracts are fixed by the point-of-sale applications and terminals built against
// them: these tables hold every RPC and message field, so a later edit of a .proto cannot drift.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "api/grpc/lorq/lorq.grpc.pb.h"
#include "api/grpc/vexo/vexo.grpc.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::ServiceDescriptor;

// Compares the compiled-in protobuf descriptors of two services with tables written out by hand.
// Each test starts from a generated message class, climbs to its file descriptor and hands a
// service or file to the helpers. These turn descriptors and table rows into the same one-line
// text, so a mismatch shows as two readable strings. Counts are checked before names, so an RPC or
// message added to a schema fails just as a removed one does. Nothing is sent over a network and
// no server is started.
struct Rpc {
  // The request and response are full protobuf names with the package and no leading dot, because
  // they are compared with what full_name() returns.
  std::string name, request, response;
  // Rows that give only three values leave both flags false, which means a unary call. The order
  // matters: client first, then server, so "false, true" is a server-side stream.
  bool clientStream = false, serverStream = false;
};

// "Name(Request) Response" with "stream " markers, as a schema would declare it.
std::string describe(const google::protobuf::MethodDescriptor& m) {
  // The row VexoServiceRegister, for instance, must come out as "VexoServiceRegister(stream
  // google.protobuf.Empty) stream vexo.Result". The streaming markers are part of the text, so
  // changing a call from unary to streaming fails even when its types stay the same.
  return m.name() + "(" + (m.client_streaming() ? "stream " : "") + m.input_type()->full_name() + ") " +
         (m.server_streaming() ? "stream " : "") + m.output_type()->full_name();
}

// Has to produce the same spacing and markers as the descriptor overload above. If the format
// changes in one of them only, every comparison in expectRpcs fails.
std::string describe(const Rpc& r) {
  return r.name + "(" + (r.clientStream ? "stream " : "") + r.request + ") " + (r.serverStream ? "stream " : "") +
         r.response;
}

// Returns void because the ASSERT macros leave through a plain return. A failed one ends this
// helper but not the test that called it.
void expectRpcs(const ServiceDescriptor& service, const std::vector<Rpc>& expected) {
  // The lookups below only prove that each listed RPC exists. With the equal count, and as long as
  // the table repeats no name, they also prove that the service has no unlisted RPC.
  ASSERT_EQ(service.method_count(), static_cast<int>(expected.size()));
  for (const auto& rpc : expected) {
    // Looking up by name makes this check independent of order; the tests check declaration order
    // separately.
    const auto* m = service.FindMethodByName(rpc.name);
    ASSERT_NE(m, nullptr) << rpc.name;
    // EXPECT rather than ASSERT, so one run reports every RPC whose signature differs.
    EXPECT_EQ(describe(*m), describe(rpc));
  }
}

// "1 id string optional; 2 dll_fullpath string optional": number, name, type, presence.
std::string fieldsOf(const Descriptor& d) {
  std::ostringstream out;
  // field(i) follows the order of declaration in the .proto, not the field numbers, so moving a
  // field changes the text even when its number stays the same.
  for (int i = 0; i < d.field_count(); ++i) {
    const auto* f = d.field(i);
    if (i) out << "; ";
    out << f->number() << ' ' << f->name() << ' ';
    // message_type() and enum_type() are null unless the field is of that kind, so the chain falls
    // through to type_name() for scalars. That name would be just "message" or "enum" for the
    // other kinds and would hide a change from one message type to another.
    if (f->message_type()) out << f->message_type()->full_name();
    else if (f->enum_type()) out << f->enum_type()->full_name();
    else out << f->type_name();
    if (f->is_repeated()) out << " repeated";
    // Explicit presence is part of the contract: with the keyword a client can tell an unset field
    // from one set to zero or to an empty string.
    if (f->has_optional_keyword()) out << " optional";
    // A proto3 optional field is held in a synthetic oneof internally. The "real" accessor skips
    // those, so extra_data of EncryptedData prints "3 extra_data string optional", while its data
    // field prints "2 data string oneof Value".
    if (f->real_containing_oneof()) out << " oneof " << f->real_containing_oneof()->name();
  }
  return out.str();
}

// Joins the values in declaration order with single spaces, for example "CLOSED=0 OPENED=1
// EXPIRED=2". Both names and numbers are kept: the binary encoding carries the number, while
// source code built on the schema uses the name.
std::string valuesOf(const google::protobuf::EnumDescriptor& e) {
  std::ostringstream out;
  for (int i = 0; i < e.value_count(); ++i) out << (i ? " " : "") << e.value(i)->name() << '=' << e.value(i)->number();
  return out.str();
}

void expectMessages(const google::protobuf::FileDescriptor& file,
                    const std::vector<std::pair<std::string, std::string>>& expected) {
  // Counts the top-level messages of this one file. Imported types such as google.protobuf.Empty
  // belong to another file and need no row.
  ASSERT_EQ(file.message_type_count(), static_cast<int>(expected.size()));
  for (const auto& [name, fields] : expected) {
    // Takes the name without its package, unlike the type names inside the field strings, which
    // are fully qualified.
    const auto* d = file.FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(fieldsOf(*d), fields) << name;
  }
}

constexpr const char* kEmpty = "google.protobuf.Empty";

TEST(VexoContract, ServiceHasEveryRpcWithItsTypes) {
  // A service has no message class of its own to ask, so it is reached through the file that
  // declares vexo.Result. The lookup takes the short name.
  const auto* service = vexo::Result::descriptor()->file()->FindServiceByName("VexoService");
  ASSERT_NE(service, nullptr);
  // gRPC builds the request path from this full name, as in "/vexo.VexoService/Create", so
  // renaming the package or service would cut off clients already built even if no method changed.
  EXPECT_EQ(service->full_name(), "vexo.VexoService");
  std::vector<Rpc> rpcs = {
      {"VexoServiceRegister", kEmpty, "vexo.Result", true, true},
      {"VexoServiceState", kEmpty, "vexo.SessionInfo"},
      {"SetVexoServiceSettings", "vexo.VexoServiceSettings", "vexo.Result"},
      {"GetVexoServiceSettings", kEmpty, "vexo.VexoServiceSettings"},
      {"VexoCallMethod", "vexo.StringIn", "vexo.StringOut"},
      {"Create", "vexo.LibraryInfo", "vexo.Result"},
      {"Destroy", kEmpty, kEmpty},
      {"Version", kEmpty, "vexo.VersionString"},
      {"SetSettings", "vexo.StringIn", "vexo.Result"},
      {"GetSettings", kEmpty, "vexo.StringOut"},
      {"SetSingleSetting", "vexo.SettingIn", kEmpty},
      {"GetSingleSetting", "vexo.StringIn", "vexo.StringOut"},
      {"IsOpened", kEmpty, "vexo.State"},
      {"Error", kEmpty, "vexo.ErrorOut"},
      {"ErrorRecommendation", kEmpty, "vexo.StringOut"},
      {"ResetError", kEmpty, kEmpty},
      {"SetParam", "vexo.ParamIn", kEmpty},
      {"GetParam", "vexo.ParamId", "vexo.ParamOut"},
      {"LogWrite", "vexo.LogMessage", "vexo.Result"},
      {"ChangeLabel", "vexo.StringIn", "vexo.Result"},
      {"IsParamAvailable", "vexo.ParamId", "vexo.State"},
      {"ShowProperties", kEmpty, "vexo.Result"},
      {"ResetParams", kEmpty, "vexo.Result"},
      {"ApplySingleSettings", kEmpty, "vexo.Result"},
  };
  // The driver-method RPCs, in the order of the service definition.
  const char* driverMethods[] = {
      "Open", "Close", "RunCommand", "Beep", "OpenDrawer", "Cut", "DevicePoweroff", "DeviceReboot", "OpenShift",
      "ResetSummary", "InitDevice", "QueryData", "CashIncome", "CashOutcome", "OpenReceipt", "CancelReceipt",
      "CloseReceipt", "CheckDocumentClosed", "ReceiptTotal", "ReceiptTax", "Registration", "Payment", "Report",
      "PrintText", "PrintCliche", "BeginNonFiscalDocument", "EndNonFiscalDocument", "PrintBarcode", "PrintPicture",
      "PrintPictureByNumber", "UploadPictureFromFile", "DownloadPicture", "ClearPictures", "WriteDeviceSettingRaw",
      "ReadDeviceSettingRaw", "CommitSettings", "InitSettings", "ResetSettings", "WriteDateTime", "FnOperation",
      "FnQueryData", "FnWriteAttributes", "ExternalDevicePowerOn", "ExternalDevicePowerOff",
      "ExternalDeviceWriteData", "ExternalDeviceReadData", "OperatorLogin", "ProcessJson", "ReadDeviceSetting",
      "WriteDeviceSetting", "BeginReadRecords", "ReadNextRecord", "EndReadRecords", "UserMemoryOperation",
      "ContinuePrint", "InitMgm", "UtilFormTlv", "UtilMapping", "UtilFormNomenclature", "ReadModelFlags", "LineFeed",
      "FlashFirmware", "UtilCalcTax", "UtilTagInfo", "BluetoothRemovePairedDevices", "UtilContainerVersions",
      "UploadPixelBuffer", "DownloadPixelBuffer", "PrintPixelBuffer", "UtilConvertTagValue", "ParseMarkingCode",
      "CallScript", "SetHeaderLines", "SetFooterLines", "UploadPictureCliche", "UploadPictureMemory",
      "UploadPixelBufferCliche", "UploadPixelBufferMemory", "ExecDriverScript", "UploadDriverScript",
      "ExecDriverScriptById", "WriteUniversalCountersSettings", "ReadUniversalCountersSettings",
      "QueryUniversalCountersState", "ResetUniversalCounters", "CacheUniversalCounters", "ReadUniversalCounterSum",
      "ReadUniversalCounterQuantity", "ClearUniversalCountersCache", "DisableOfdChannel", "EnableOfdChannel",
      "ValidateJson", "ReflectionCall", "GetRemoteServerInfo", "BeginMarkingCodeValidation",
      "CancelMarkingCodeValidation", "GetMarkingCodeValidationStatus", "AcceptMarkingCode", "DeclineMarkingCode",
      "UpdateFnmKeys", "WriteSalesNotice", "CheckMarkingCodeValidationsReady", "ClearMarkingCodeValidationResult",
      "PingMarkingServer", "GetMarkingServerStatus", "GetLastDocumentJournal", "FindDocumentInJournal",
      "FormLorqRequest", "RunFnCommand"};
  // Guards the list itself: deleting a name here together with its RPC would otherwise keep the
  // totals equal. With the 24 rows above, the service must have 133 methods.
  ASSERT_EQ(std::size(driverMethods), 109u);
  // These RPCs share one signature, no arguments in and a vexo.Result out, so a name is enough to
  // make the row.
  for (const char* m : driverMethods) rpcs.push_back({m, kEmpty, "vexo.Result"});
  expectRpcs(*service, rpcs);

  // The driver methods keep their relative order in the schema.
  int last = -1;
  for (const char* m : driverMethods) {
    // index() is the position within the whole service, so other RPCs may stand between two driver
    // methods as long as the positions keep rising.
    int index = service->FindMethodByName(m)->index();
    EXPECT_GT(index, last) << m;
    // Moves on even after a failure, so each name is compared with its direct predecessor.
    // Positions 5, 9, 7, 8 report only the 7.
    last = index;
  }
}

TEST(VexoContract, EveryMessageFieldAndEnum) {
  const auto& file = *vexo::Result::descriptor()->file();
  EXPECT_EQ(file.package(), "vexo");
  // The name under which the schema is registered, which is its path relative to the import root
  // given to protoc. Moving the file or changing that root changes it.
  EXPECT_EQ(file.name(), "api/grpc/vexo/vexo.proto");
  EXPECT_EQ(valuesOf(*file.FindEnumTypeByName("Type")), "TNumber=0 TString=1 TBoolean=2 TDouble=3 TDateTime=4 TArray=5");
  EXPECT_EQ(valuesOf(*file.FindEnumTypeByName("LogLevel")), "LLError=0 LLWarn=1 LLInfo=2 LLDebug=3");
  // Each row is a message name and the exact text fieldsOf must return, including the "; "
  // separators. Long rows are adjacent literals that the compiler joins, so every piece but the
  // last ends with "; ".
  expectMessages(file, {
      {"VersionString", "1 version string"},
      {"LibraryInfo", "1 id string optional; 2 dll_fullpath string optional"},
      {"Result", "1 result int32"},
      {"StringIn", "1 string_value string"},
      {"StringOut", "1 string_value string; 2 result vexo.Result"},
      {"SettingIn", "1 key string; 2 value string"},
      {"State", "1 state bool"},
      {"ErrorOut", "1 error_code int32; 2 error_description string"},
      {"DateTime", "1 year int32; 2 month int32; 3 day int32; 4 hour int32; 5 minute int32; 6 second int32"},
      {"ParamId", "1 id int32; 2 type vexo.Type"},
      {"ParamValue",
       "1 number_value uint64 optional; 2 string_value string optional; 3 boolean_value bool optional; "
       "4 double_value double optional; 5 datetime_value vexo.DateTime optional; 6 array_value bytes optional"},
      {"ParamIn", "1 id vexo.ParamId; 2 value vexo.ParamValue; 3 is_user bool optional; 4 is_printable bool optional"},
      {"ParamOut", "1 param vexo.ParamValue; 2 result vexo.Result"},
      {"LogMessage", "1 tag string; 2 level vexo.LogLevel; 3 message string"},
      {"SessionInfo",
       "1 start vexo.DateTime; 2 is_successfully bool; 3 is_vexo_created bool; 4 is_vexo_connected bool; "
       "5 serial_number string; 6 vatin string; 7 error_message string; 8 service_version string; "
       "9 driver_version string; 10 arch string"},
      {"VexoServiceSettings", "1 mute_esm bool"},
  });
}

TEST(LorqContract, ServiceHasEveryRpcWithItsTypes) {
  const auto* service = dkkt_tspiot::Error::descriptor()->file()->FindServiceByName("TSPIOTService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "dkkt_tspiot.TSPIOTService");
  // A std::string rather than a literal, so that p + "EcrList" concatenates into
  // "dkkt_tspiot.EcrList".
  const std::string p = "dkkt_tspiot.";
  std::vector<Rpc> rpcs = {
      {"GetConnectedEcrList", kEmpty, p + "EcrList"},
      {"Connect", p + "EcrInfo", p + "Error"},
      {"GetEcrInfo", kEmpty, p + "EcrInfo"},
      {"SubscribeToEcrErrors", kEmpty, p + "Error", false, true},
      {"SubscribeToShiftOpeningEvents", kEmpty, kEmpty, false, true},
      {"SubscribeToShiftClosingEvents", kEmpty, kEmpty, false, true},
      {"SetImcPermission", p + "ImcPermission", kEmpty},
      {"SubscribeToImcPermissionRequests", kEmpty, kEmpty, false, true},
      {"SubscribeToImcLocalMethodsEvents", kEmpty, p + "ImcData", false, true},
      {"SubscribeToImcOnlineMethodsEvents", kEmpty, p + "ImcData", false, true},
      {"SubscribeToReceiptOpenEvents", kEmpty, kEmpty, false, true},
      {"SubscribeToReceiptCloseEvents", kEmpty, kEmpty, false, true},
      {"ControlledChannelStatus", p + "Error", kEmpty},
      {"SubscribeToReceiptData", kEmpty, p + "ReceiptImcData", false, true},
      {"SubscribeToCashierRegistrationEvents", kEmpty, p + "CashierInfo", false, true},
      {"SubscribeToIsmNoticeEvents", kEmpty, p + "IsmNoticeData", false, true},
      {"EncryptData", p + "EncryptedData", p + "EncryptedData"},
      {"DecryptData", p + "EncryptedData", p + "EncryptedData"},
      {"UpdateSettings", p + "OismCheckSettings", kEmpty},
      {"SubscribeToSettings", kEmpty, p + "ImcCheckSettings", false, true},
  };
  expectRpcs(*service, rpcs);
  // Stricter than the order check for VexoService: each RPC must stand at the same position as its
  // row, so the rows above have to follow the schema from first to last.
  for (int i = 0; i < service->method_count(); ++i) EXPECT_EQ(service->method(i)->name(), rpcs[i].name);
}

TEST(LorqContract, EveryMessageFieldAndEnum) {
  const auto& file = *dkkt_tspiot::Error::descriptor()->file();
  EXPECT_EQ(file.package(), "dkkt_tspiot");
  EXPECT_EQ(file.name(), "api/grpc/lorq/lorq.proto");
  EXPECT_EQ(valuesOf(*file.FindEnumTypeByName("ShiftState")), "CLOSED=0 OPENED=1 EXPIRED=2");
  EXPECT_EQ(valuesOf(*file.FindEnumTypeByName("ProtocolType")), "CONTROLLED=0 TRUSTED=1");
  EXPECT_EQ(valuesOf(*file.FindEnumTypeByName("OismSkipAnswer")),
            "OISM_SKIP_UNSPECIFIED=0 OISM_SKIP_FORBID=1 OISM_SKIP_ALLOW=2 OISM_SKIP_UOT_CHOICE=3");
  // In EncryptedData, error and data share the oneof Value, so setting one clears the other; the
  // suffix "oneof Value" on both rows pins that.
  expectMessages(file, {
      {"EcrInfo",
       "1 error dkkt_tspiot.Error; 2 ecr_serial string; 3 ecr_reg_number string; 4 ecr_inn string; "
       "5 fn_serial string; 6 fn_version string; 7 fn_validity_date string; 8 fn_fiscal_document_number uint32; "
       "9 fn_fiscal_document_count uint32; 10 fn_free_memory uint32; 11 model_name string; "
       "12 ecr_fw_version string; 13 dkkt_version string; 14 developer string; 15 manufacturer string; "
       "16 shift_state dkkt_tspiot.ShiftState; 17 ecr_date_time string"},
      {"EcrList", "1 list dkkt_tspiot.EcrInfo repeated"},
      {"Error", "1 code uint32; 2 message string; 3 module string"},
      {"CashierInfo", "1 operator_name string; 2 operator_vatin string"},
      {"ImcPermission", "1 success bool; 2 reason string"},
      {"ImcData", "1 json_data string"},
      {"Imc", "1 cis string; 2 ofd_status string"},
      {"ReceiptImcData", "1 receipt_id uint32; 2 imc dkkt_tspiot.Imc repeated; 3 ofd_status string"},
      {"IsmNoticeData", "1 issue_date string; 2 send_date string; 3 notice_id uint32"},
      {"EncryptedData",
       "1 error dkkt_tspiot.Error oneof Value; 2 data string oneof Value; 3 extra_data string optional; "
       "4 protocol_type dkkt_tspiot.ProtocolType; 5 mtu uint32 optional"},
      {"ImcCheckSettings", "1 cdn_codes_check_timeout uint32 optional; 2 cdn_health_check_timeout uint32 optional"},
      {"OismCheckSettings", "1 oism_check_timeout uint32 optional; 2 oism_skip_answer dkkt_tspiot.OismSkipAnswer optional"},
  });
}

}  // namespace
