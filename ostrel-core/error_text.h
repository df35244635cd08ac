#pragma once
// How error texts echo what the input named.

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// A name taken from the input (a command, an indicator, a symbol, a column) as an error text
// echoes it: names up to kMaxEchoedName bytes whole, longer ones cut there (never inside a UTF-8
// character) with "..." appended, so that no message grows with its input.
inline constexpr std::size_t kMaxEchoedName = 256;
std::string bounded_name(std::string_view name);

}  // namespace ostrel
