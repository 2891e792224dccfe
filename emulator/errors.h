#pragma once
// The emulator's error codes and texts: few, and worded as a register driver would.
// A failing operation returns a Failure; the C layer copies it into the instance's error state.

#include <expected>
#include <string>

namespace emulator {

enum class Code : int {
  Ok = 0,
  NoConnection = 2,
  BadSettings = 21,
  BadParam = 22,
  MissingParam = 23,
  NotSupported = 24,
  ShiftOpened = 41,
  ShiftClosed = 42,
  ShiftExpired = 43,
  ReceiptOpened = 51,
  ReceiptClosed = 52,
  PaymentShort = 53,
  ReceiptEmpty = 54,
  ImcCheckBusy = 402,
  ImcNoCheck = 403,
  ImcCheckNotReady = 404,
  ImcNotAccepted = 405,
  ImcNotPermitted = 406,
  ImcRejected = 407,
  BadJson = 601,
  UnknownTask = 602,
  UnknownMethod = 603,
  Internal = 999,
};

struct Failure {
  int code = 0;
  std::string description;
  std::string recommendation;
};

using Outcome = std::expected<void, Failure>;
template <class T>
using Expected = std::expected<T, Failure>;

// The code's own description and recommendation.
Failure failure(Code code);
// The code's recommendation with a more precise description.
Failure failure(Code code, std::string description);

inline std::unexpected<Failure> fail(Code code) { return std::unexpected(failure(code)); }
inline std::unexpected<Failure> fail(Code code, std::string description) {
  return std::unexpected(failure(code, std::move(description)));
}

// "Не задан обязательный параметр <id>" and "Неверное значение параметра <id>".
std::unexpected<Failure> missingParam(int id);
std::unexpected<Failure> badParam(int id);

}  // namespace emulator

// Returns the failure of an Outcome (or of any Expected) from the enclosing function.
#define EMULATOR_TRY(expr)                                          \
  do {                                                              \
    if (auto emulator_result_ = (expr); !emulator_result_)          \
      return std::unexpected(std::move(emulator_result_).error());  \
  } while (false)
