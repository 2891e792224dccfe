#pragma once
// IVexo: one instance of the register driver, its library handle and the entry-point table it
// was created with.
//
// Thread-safety: every call runs on the caller's thread and blocks for as long as the library
// takes. The owner serialises the operations on one instance, except a few (the connection test,
// service tasks) that may run beside another; different instances may run in parallel. Destroy
// is safe against calls on other threads: it marks the instance, waits until every call inside
// the library has left it, then destroys, so the library never sees a destroyed handle.
//
// Failures:
// - A driver call that answers non-zero returns the driver's Error (ErrorCode, then
//   ErrorDescription, read right after the failing call).
// - An entry point the library lacks is never called. Calls that return Status or Expected answer
//   Error{14, "Can`t find method \"<entry point>\" in library"}; calls that return a plain value
//   answer its empty value ("", false, 0, an empty array, ZonedDateTime{}); calls without a result
//   (SetSingleSetting, ResetError, Destroy) do nothing.
// - After Destroy the library is never reached again with the handle: calls that return Status or
//   Expected answer Error{kDestroyedInstanceCode, kDestroyedInstanceText}, the others their empty
//   value. WrapperVersion needs no library and still answers.
//
// Placement. An instance runs in this process, or, given a Hosting with a program, in a driver
// host process of its own (driver_host.h), reached through the same table of slots: every call
// below behaves the same in both. Hosted, a host that dies fails the call inside it and every
// later call like a destroyed instance does, but with the host's end as the Error
// ("driver process ended: ..."), code 15, which ErrorCode and ErrorDescription then answer too.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/vexo/driver_host.h"
#include "pkg/vexo/error.h"
#include "pkg/vexo/libvexo.h"
#include "pkg/vexo/loader.h"
#include "pkg/vexo/params.h"

namespace vexo10 {

inline constexpr std::string_view kWrapperVersion = "10.10.7.20";

// The Error of every call on a destroyed instance. Code 15 is the service's code for a failure
// that is not the driver's own, so it reads the same to every client.
inline constexpr int64_t kDestroyedInstanceCode = 15;
inline constexpr std::string_view kDestroyedInstanceText = "Driver instance is destroyed";

class IVexo {
 public:
  // Creation: loads the library (a path names a file or a folder holding libvexo10.so; no path
  // means beside the executable, then the system's search) and creates a driver instance.
  // Errors: the loader's "can't load library ..." unchanged; "Invalid [id] format" when the
  // library answers -2; "Can`t create driver handle" for any other failure.
  // Hosted, the host's start may fail too: "can't start the driver process ...".
  static Expected<std::unique_ptr<IVexo>> NewSafe(const Hosting& hosting = {});
  static Expected<std::unique_ptr<IVexo>> NewWithPath(std::string_view path, const Hosting& hosting = {});
  static Expected<std::unique_ptr<IVexo>> NewWithID(std::string_view id, const Hosting& hosting = {});
  static Expected<std::unique_ptr<IVexo>> NewWithIDAndPath(std::string_view id, std::string_view path,
                                                           const Hosting& hosting = {});
  // The same on a host started ahead (DriverHost::Start), which the instance owns from now on:
  // with an id as NewWithID, without one as NewSafe.
  static Expected<std::unique_ptr<IVexo>> NewOnHost(std::unique_ptr<DriverHost> host,
                                                    std::optional<std::string_view> id);

  // The library holds the address of the handle: an instance never moves.
  IVexo(const IVexo&) = delete;
  IVexo& operator=(const IVexo&) = delete;

  // Destroys the driver instance if its owner has not: a leaked instance could keep the
  // register's connection held for good, while the mark kept by Destroy rules out a second
  // destroy. Owners still call Destroy themselves, where blocking on the library is acceptable.
  ~IVexo();

  // Destroys the driver instance once; later calls of this object never reach the library.
  // Hosted, the host then exits.
  void Destroy();

  // The owner has gone: a call still inside the library `grace` from now is let go. Hosted, the
  // host is killed then, so the call (and Destroy after it) returns with the host's end. In
  // this process nothing can stop a library call: it is waited for.
  void EndWithin(std::chrono::milliseconds grace);

  // The host's process id; 0 in this process.
  pid_t HostPid() const { return host_ ? host_->Pid() : 0; }
  // A call given up under an AnswerBound is still inside the host's driver.
  bool AnswerLate() const { return host_ && host_->AnswerLate(); }
  // Whether the host of this live instance has ended (crashed, or killed by EndWithin): a call
  // it was running may or may not have reached the register. False in this process.
  bool HostEnded() const { return hostEnd().has_value(); }

  // Told of every driver call that fails inside the library or its host: the entry point and
  // the driver's record (the host's end has code 15). Set it before the instance is shared.
  using ErrorObserver = std::function<void(std::string_view entryPoint, const Error& record)>;
  void OnDriverError(ErrorObserver observer) { errorObserver_ = std::move(observer); }
  // Told of the result of every driver method (the calls that ask the register to do something,
  // not the settings and parameter calls): its entry point and 0, or the driver's code when it
  // failed. Set it before the instance is shared.
  using ResultObserver = std::function<void(std::string_view entryPoint, int64_t code)>;
  void OnDriverResult(ResultObserver observer) { resultObserver_ = std::move(observer); }

  std::string Version() const;         // the library's version string (UTF-8)
  std::string WrapperVersion() const;  // kWrapperVersion, without calling the library

  Status SetSettings(std::string_view settings);
  std::string GetSettings() const;
  void SetSingleSetting(std::string_view key, std::string_view value);  // reports nothing
  std::string GetSingleSetting(std::string_view key) const;
  Status ApplySingleSettings();

  bool IsOpened() const;
  int64_t ErrorCode() const;
  std::string ErrorDescription() const;
  std::string ErrorRecommendation() const;
  void ResetError();  // reports nothing

  // Parameter setters, one per entry-point family. The form follows the value's C++ type:
  //   bool -> _bool (1/0); unsigned 8..64-bit -> _int; signed 8..64-bit -> _int when 0 or more,
  //   _double when negative; float, double -> _double; std::string, std::string_view,
  //   const char* -> _str; ZonedDateTime -> _datetime (its fields in its own offset);
  //   std::vector<uint8_t>, std::span<const uint8_t> -> _bytearray (empty: null pointer, 0).
  // Other types do not compile. An integer above 0xFFFFFFFF is refused with "Invalid parameter
  // value %v" and the library is not called; the setter entry points report no driver error.
  template <class T>
  Status SetParam(int paramId, const T& value) {
    return setParam(ParamFamily::Plain, paramId, value);
  }
  template <class T>
  Status SetUserParam(int paramId, const T& value) {
    return setParam(ParamFamily::User, paramId, value);
  }
  template <class T>
  Status SetNonPrintableParam(int paramId, const T& value) {
    return setParam(ParamFamily::NonPrintable, paramId, value);
  }

  // Parameter getters; they never fail (a library failure shows in ErrorCode).
  bool GetParamBool(int paramId) const;                   // non-zero
  uint64_t GetParamInt(int paramId) const;                // the library's 32 bits, zero-extended
  double GetParamDouble(int paramId) const;
  std::string GetParamString(int paramId) const;          // malformed wide text reads as ""
  std::vector<uint8_t> GetParamByteArray(int paramId) const;
  ZonedDateTime GetParamDateTime(int paramId) const;      // read in the process's local zone
  bool IsParamAvailable(int paramId) const;               // the library's result > 0

  // Driver methods: the handle alone, working on the parameters set beforehand; one per entry
  // point of entry_points.def (OpenShift calls libvexo_open_shift).
#define VEXO_SIMPLE(Method, entry_point) Status Method();
#define VEXO_SIMPLE_SETTINGS(Method, entry_point)
#include "pkg/vexo/entry_points.def"

  Status LogWrite(std::string_view tag, int level, std::string_view message);
  Status ChangeLabel(std::string_view label);
  Status ShowProperties(int parentType, void* parent);
  // The library's UTF-8 answer (a null answer reads as ""); whether the task succeeded is told
  // inside the answer. Fails only for a missing entry point or a destroyed instance.
  Expected<std::string> ServiceCall(std::string_view task);

 private:
  enum class ParamFamily { Plain, User, NonPrintable };

  IVexo(const functionPointers& table, std::unique_ptr<DriverHost> host) : functions(table), host_(std::move(host)) {}

  // Loads the table, in this process or in a host, and creates the driver instance through the
  // creator slot, which takes the address of the handle and then args.
  template <auto Creator, class... Args>
  static Expected<std::unique_ptr<IVexo>> create(std::string_view path, const Hosting& hosting, Args... args);
  template <auto Creator, class... Args>
  static Expected<std::unique_ptr<IVexo>> createOn(std::unique_ptr<DriverHost> host, Args... args);
  // The instance once its creator has answered `result`: alive, or the creation's error.
  static Expected<std::unique_ptr<IVexo>> created(std::unique_ptr<IVexo> vexo, int result);

  template <class T>
  Status setParam(ParamFamily family, int paramId, const T& value) {
    auto form = toParamForm(value);
    if (!form) return std::unexpected(form.error());
    return setParamForm(family, paramId, *form);
  }
  Status setParamForm(ParamFamily family, int paramId, const ParamForm& form);

  // A call inside the library: holds the instance's in-flight count up while it lives.
  class InFlight {
   public:
    explicit InFlight(const IVexo* vexo) : vexo_(vexo) {}
    InFlight(InFlight&& other) noexcept : vexo_(std::exchange(other.vexo_, nullptr)) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
      if (vexo_) vexo_->leave();
    }

   private:
    const IVexo* vexo_;
  };
  // A slot entered for one call. Called with the arguments after the handle, it runs the call
  // here or in the host and gives the slot's result as wire::Kept (a const char* as optional
  // text), or the host's end.
  template <auto Slot>
  struct Entered {
    SlotType<Slot> function;  // in this process
    DriverHost* host;         // or there
    libvexo_handle handle;
    InFlight guard;
    template <class... Args>
    Expected<wire::Kept<Slot>> operator()(Args... args) const;
  };
  bool enter() const;  // false once the instance is destroyed
  void leave() const;

  // Driver calls through one slot, defined in ivexo_calls.h.
  template <auto Slot>
  Expected<Entered<Slot>> entry() const;  // the slot, or why it must not be called
  template <auto Slot, class... Args>
  Status call(Args... args);  // a non-zero int result becomes the captured Error
  template <auto Slot, class... Args>
  auto query(Args... args) const;  // the result, or its empty value
  template <auto Slot, class... Args>
  std::string readText(Args... args) const;  // a sized wide-text getter
  Error captureError() const;
  // The failure of a call that reached the library, told to the error observer.
  std::unexpected<Err> driverFailed(std::string_view entryPoint, Err error) const;
  // A driver method's outcome, told to the result observer and passed on.
  Status methodDone(std::string_view entryPoint, Status outcome) const;
  std::optional<Error> hostEnd() const;  // how the host of a live instance ended, if it has

  libvexo_handle nativePointer = nullptr;
  functionPointers functions;          // in this process; all null when hosted
  std::unique_ptr<DriverHost> host_;  // hosted: the process the instance lives in
  ErrorObserver errorObserver_;
  ResultObserver resultObserver_;
  mutable std::mutex lifeMu_;  // guards the two fields below, never held during a library call
  mutable std::condition_variable idle_;
  bool alive = false;         // created and not yet destroyed
  mutable int inFlight_ = 0;  // calls inside the library now
};

// The driver methods by name, for code that maps names to methods (ApplySingleSettings, a
// settings operation, is not among them). Calling: (vexo.*method.call)().
struct SimpleMethod {
  std::string_view name;        // "OpenShift"
  std::string_view entryPoint;  // "libvexo_open_shift"
  Status (IVexo::*call)();
};

inline constexpr auto kSimpleMethods = std::to_array<SimpleMethod>({
#define VEXO_SIMPLE(Method, entry_point) {#Method, #entry_point, &IVexo::Method},
#define VEXO_SIMPLE_SETTINGS(Method, entry_point)
#include "pkg/vexo/entry_points.def"
});

}  // namespace vexo10
