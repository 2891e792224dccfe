/*
 * Creates a driver instance in this process or in a host process, and forwards each operation to
 * it through one table of slots. The New functions choose a creator slot, a path and an id, then
 * meet in create or createOn, and created marks the instance alive. From then on enter and leave
 * count the calls inside the library. Destroy clears alive first and waits for that count to reach
 * zero, so the handle is given up only when nobody is using it.
 */
#include "pkg/vexo/ivexo.h"

#include "pkg/vexo/ivexo_calls.h"

namespace vexo10 {

namespace {
constexpr int kInvalidIdResult = -2;
}  // namespace

// Creation.

Expected<std::unique_ptr<IVexo>> IVexo::NewSafe(const Hosting& hosting) {
  return create<&functionPointers::libvexo_create>("", hosting);
}

Expected<std::unique_ptr<IVexo>> IVexo::NewWithPath(std::string_view path, const Hosting& hosting) {
  return create<&functionPointers::libvexo_create>(path, hosting);
}

Expected<std::unique_ptr<IVexo>> IVexo::NewWithID(std::string_view id, const Hosting& hosting) {
  return NewWithIDAndPath(id, "", hosting);
}

Expected<std::unique_ptr<IVexo>> IVexo::NewWithIDAndPath(std::string_view id, std::string_view path,
                                                          const Hosting& hosting) {
  // The converted id is a temporary that lives until this full expression ends, so its pointer
  // stays valid through the host's start and the creator call.
  return create<&functionPointers::libvexo_create_with_id>(path, hosting, StringToWcharT(id).data());
}

Expected<std::unique_ptr<IVexo>> IVexo::NewOnHost(std::unique_ptr<DriverHost> host, std::optional<std::string_view> id) {
  // Only a missing id selects the plain creator; an id that is present but empty still goes to
  // libvexo_create_with_id.
  if (!id) return createOn<&functionPointers::libvexo_create>(std::move(host));
  return createOn<&functionPointers::libvexo_create_with_id>(std::move(host), StringToWcharT(*id).data());
}

template <auto Creator, class... Args>
Expected<std::unique_ptr<IVexo>> IVexo::create(std::string_view path, const Hosting& hosting, Args... args) {
  if (hosting.hosted()) {
    auto host = DriverHost::Start(hosting, path);
    if (!host) return std::unexpected(host.error());
    return createOn<Creator>(std::move(*host), args...);
  }
  auto table = loadLibrary(path);
  if (!table) return std::unexpected(table.error());
  if ((*table).*Creator == nullptr) return fail(missingEntryPoint(SlotInfo<Creator>::name));
  // Allocated before the creator runs, because the creator is given the address of nativePointer
  // and that address must be the final one.
  std::unique_ptr<IVexo> vexo(new IVexo(*table, nullptr));
  const int result = (vexo->functions.*Creator)(&vexo->nativePointer, args...);
  return created(std::move(vexo), result);
}

template <auto Creator, class... Args>
Expected<std::unique_ptr<IVexo>> IVexo::createOn(std::unique_ptr<DriverHost> host, Args... args) {
  if (!host->Has(SlotInfo<Creator>::index)) return fail(missingEntryPoint(SlotInfo<Creator>::name));
  std::unique_ptr<IVexo> vexo(new IVexo(functionPointers{}, std::move(host)));
  // Two failures are kept apart here: an error means the host gave no result, while a value is the
  // creator's own code, which created judges.
  auto result = vexo->host_->Invoke<Creator>(args...);
  if (!result) return std::unexpected(result.error());
  return created(std::move(vexo), *result);
}

// On failure the instance is dropped with alive still false, so its destructor's Destroy returns
// early and libvexo_destroy is not called for a handle that was never created. The -2 test must
// come first, since -2 is also non-zero.
Expected<std::unique_ptr<IVexo>> IVexo::created(std::unique_ptr<IVexo> vexo, int result) {
  if (result == kInvalidIdResult) return fail("Invalid [id] format");
  if (result != 0) return fail("Can`t create driver handle");
  vexo->alive = true;  // before anyone else can see the instance
  return vexo;
}

IVexo::~IVexo() { Destroy(); }

// A repeated call returns at the alive check, even while the first one is still waiting for calls
// to leave.
void IVexo::Destroy() {
  {
    std::unique_lock lock(lifeMu_);
    if (!alive) return;
    alive = false;  // no call enters from now on
    // The wait releases lifeMu_, which leave needs to lower the count.
    idle_.wait(lock, [this] { return inFlight_ == 0; });
  }
  if (host_) {
    host_->DestroyWithin(kDestroyGrace);
    // Invoked directly on the host, because alive is already false and enter would refuse. A
    // failure is ignored, and Stop comes after, since the host must still be running to carry out
    // the destroy.
    if (host_->Has(SlotIndex::libvexo_destroy)) (void)host_->Invoke<&functionPointers::libvexo_destroy>();
    host_->Stop();
    return;
  }
  if (functions.libvexo_destroy != nullptr) functions.libvexo_destroy(&nativePointer);
}

// Takes no lock and does not wait for the count, so it can act while another thread is stuck in a
// call or waiting in Destroy.
void IVexo::EndWithin(std::chrono::milliseconds grace) {
  if (host_) host_->EndWithin(grace);
}

// The test and the increment share one lock; otherwise Destroy could see a count of zero between
// them and destroy the handle under a call about to start. Each true must be matched by one leave,
// which InFlight's destructor makes.
bool IVexo::enter() const {
  std::lock_guard lock(lifeMu_);
  if (!alive) return false;
  ++inFlight_;
  return true;
}

void IVexo::leave() const {
  std::lock_guard lock(lifeMu_);
  // With two calls inside at Destroy, the first leave brings the count to 1 and stays silent, the
  // second reaches 0 and notifies. Notifying under the lock keeps the waiter from returning, and
  // the instance from being freed, before notify_all is done.
  if (--inFlight_ == 0 && !alive) idle_.notify_all();
}

// Versions, settings and error state.

std::string IVexo::Version() const {
  return query<&functionPointers::libvexo_get_version_string>().value_or(std::string());
}

std::string IVexo::WrapperVersion() const { return std::string(kWrapperVersion); }

Status IVexo::SetSettings(std::string_view settings) {
  return call<&functionPointers::libvexo_set_settings>(StringToWcharT(settings).data());
}

std::string IVexo::GetSettings() const { return readText<&functionPointers::libvexo_get_settings>(); }

void IVexo::SetSingleSetting(std::string_view key, std::string_view value) {
  (void)call<&functionPointers::libvexo_set_single_setting>(StringToWcharT(key).data(),
                                                              StringToWcharT(value).data());
}

std::string IVexo::GetSingleSetting(std::string_view key) const {
  auto wideKey = StringToWcharT(key);  // converted once, passed to both calls of the read
  return readText<&functionPointers::libvexo_get_single_setting>(wideKey.data());
}

Status IVexo::ApplySingleSettings() { return call<&functionPointers::libvexo_apply_single_settings>(); }

bool IVexo::IsOpened() const { return query<&functionPointers::libvexo_is_opened>() != 0; }

// After a host's end, the error state is that end, so a client that asks why its call failed
// is told.
int64_t IVexo::ErrorCode() const {
  if (auto end = hostEnd()) return end->ErrorCode;
  return query<&functionPointers::libvexo_error_code>();
}

std::string IVexo::ErrorDescription() const {
  if (auto end = hostEnd()) return end->ErrorDescription;
  return readText<&functionPointers::libvexo_error_description>();
}

// Locks lifeMu_, which is not recursive, so callers must not hold it. host_ is read before the
// lock because it is set in the constructor and not replaced afterwards.
std::optional<Error> IVexo::hostEnd() const {
  if (!host_) return std::nullopt;
  std::lock_guard lock(lifeMu_);
  if (!alive) return std::nullopt;  // destroyed: the destroyed instance's answers stand
  return host_->Ended();
}

std::string IVexo::ErrorRecommendation() const {
  return readText<&functionPointers::libvexo_error_recommendation>();
}

void IVexo::ResetError() { (void)query<&functionPointers::libvexo_reset_error>(); }

// Without libvexo_error_code the failure cannot be read; reporting code 0 would read as success.
Error IVexo::captureError() const {
  if (host_ ? !host_->Has(SlotIndex::libvexo_error_code) : functions.libvexo_error_code == nullptr) {
    return missingEntryPoint(SlotInfo<&functionPointers::libvexo_error_code>::name);
  }
  int64_t code = ErrorCode();
  Error record{code, ErrorDescription()};
  // If the code was read as 5 and the host then died, the description would already be the host's
  // end; returning the end whole avoids such a mixed record.
  if (auto end = hostEnd()) return *end;  // it died while the failure was read
  return record;
}

std::unexpected<Err> IVexo::driverFailed(std::string_view entryPoint, Err error) const {
  // The observer runs before the move, while the record inside error is still intact.
  if (errorObserver_ && error.record()) errorObserver_(entryPoint, *error.record());
  return std::unexpected(std::move(error));
}

// Success is reported as 0, a driver failure with code 12 as 12, and the outcome is returned
// unchanged.
Status IVexo::methodDone(std::string_view entryPoint, Status outcome) const {
  // A failure without a driver record never reached the library: nothing to tell of the register.
  if (resultObserver_ && (outcome || outcome.error().record()))
    resultObserver_(entryPoint, outcome ? 0 : outcome.error().record()->ErrorCode);
  return outcome;
}

// Driver methods.

#define VEXO_SIMPLE(Method, entry_point) \
  Status IVexo::Method() { return methodDone(#entry_point, call<&functionPointers::entry_point>()); }
// Expands to nothing, so settings entries get no methodDone wrapper; ApplySingleSettings is
// written by hand above.
#define VEXO_SIMPLE_SETTINGS(Method, entry_point)
#include "pkg/vexo/entry_points.def"

// This method and the two after it return call's status directly, so methodDone does not report
// them to the result observer.
Status IVexo::LogWrite(std::string_view tag, int level, std::string_view message) {
  return call<&functionPointers::libvexo_log_write>(StringToWcharT(tag).data(), level,
                                                    StringToWcharT(message).data());
}

Status IVexo::ChangeLabel(std::string_view label) {
  return call<&functionPointers::libvexo_change_label>(StringToWcharT(label).data());
}

Status IVexo::ShowProperties(int parentType, void* parent) {
  return call<&functionPointers::libvexo_show_properties>(parentType, parent);
}

Expected<std::string> IVexo::ServiceCall(std::string_view task) {
  // The entered slot stays in scope until the return, so Destroy on another thread waits until the
  // answer has been copied out.
  auto function = entry<&functionPointers::libvexo_service_call>();
  if (!function) return std::unexpected(function.error());
  std::string request(task);  // NUL-terminated for the library
  auto answer = (*function)(request.c_str());
  if (!answer) return std::unexpected(answer.error());
  return answer->value_or(std::string());
}

}  // namespace vexo10
