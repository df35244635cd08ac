#pragma once
// The indicator catalogue as the README shows it: one markdown table row per implemented name.

#include <string>

namespace ostrel {

// Header and rows, each line ending in a line break.
std::string catalogue_markdown();

}  // namespace ostrel
