#pragma once

#include "findersync/SystemLog.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace orvelfinder::detail {

inline std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Logs the failure's reason and then its name.
inline void logUnexpected(std::string_view entryPoint, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    findersync::systemLog(
        fmt::format("ORVEL: Unexpected exception at {} {} {}", entryPoint, error.what(), typeName(typeid(error))));
  } catch (...) {
    findersync::systemLog(fmt::format("ORVEL: Unexpected exception at {} unknown failure unknown", entryPoint));
  }
}

// An entry point's work runs inside a guard: nothing unwinds into the host, the
// failure is logged and the entry point gives its neutral result.
template <class Work> void guarded(std::string_view entryPoint, Work&& work) {
  try {
    work();
  } catch (...) {
    logUnexpected(entryPoint, std::current_exception());
  }
}

template <class Work, class Result> Result guarded(std::string_view entryPoint, Work&& work, Result neutral) {
  try {
    return work();
  } catch (...) {
    logUnexpected(entryPoint, std::current_exception());
  }
  return neutral;
}

} // namespace orvelfinder::detail
