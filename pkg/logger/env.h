#pragma once
// The process environment is read by the driver library (and gRPC) with getenv, which takes no
// lock of ours, while this service changes it from running threads. glibc's setenv of a name
// that is not there yet reallocates the environ array under those readers; replacing a present
// value only swaps one pointer. So the names the service will ever add are reserved before any
// thread starts, and from then on nothing reallocates the array:
//  - a present name is replaced by setenv, in place;
//  - a reserved name that is still absent goes into a spare NULL slot of our own array, with the
//    slot after it still NULL, so a reader sees either the old end or the new entry and an end;
//  - any other absent name is refused with an error value.
// Every change and every read made by the service goes through EnvMutex(). Values once set stay
// in memory for good (glibc never frees a replaced value, nor we an added one), so a reader that
// took an old pointer never reads freed memory. Before ReserveEnv, SetEnv is a plain setenv
// under the lock (start-up code and tests that run no threads).

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/vexo/error.h"

namespace logger {

// The one process-wide lock of the environment.
std::mutex& EnvMutex();

// Makes room for each of the names, present or not, to be set later without reallocating the
// environment. Call once, in main() before any thread starts: it replaces environ by a copy with
// spare slots (the old array is left as it is). An invalid name or a second call is an error.
vexo10::Status ReserveEnv(const std::vector<std::string>& names);

// Sets name=value under EnvMutex(), as described above; an invalid name, or an absent name that
// was not reserved (once ReserveEnv has run), is an error value.
vexo10::Status SetEnv(const std::string& name, const std::string& value);

// getenv under EnvMutex(), copied out before the lock is released.
std::optional<std::string> GetEnv(const std::string& name);

}  // namespace logger
