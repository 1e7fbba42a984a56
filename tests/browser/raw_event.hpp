#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include "browser/protocol/wire_codec.hpp"

namespace pantograph::testing {

// A method name as a template argument.
template <std::size_t N>
struct MethodName {
  constexpr MethodName(const char (&text)[N]) { std::copy_n(text, N, name); }
  char name[N];
};

// Any event of one method, with its params as they came: what a test listens to when it is about
// the delivery, not about what an event means.
template <MethodName Method>
struct RawEvent {
  static constexpr std::string_view methods[] = {std::string_view(Method.name)};
  JsonValue params;
  static std::optional<RawEvent> decode(const JsonValue& params) { return RawEvent{params}; }
};

}  // namespace pantograph::testing
