#include "ostrel-core/catalogue_markdown.h"

#include <cstdio>

#include "ostrel-core/registry.h"

namespace ostrel {

std::string catalogue_markdown() {
  static const char* kInputs[] = {
      "close",        "candle", "pair", "derivatives", "book", "trades", "trades + book + close",
      "cross-section"};
  const auto& reg = Registry::instance();
  std::string out = "| name | input | parameters | extras | example |\n|---|---|---|---|---|\n";
  for (const auto& e : reg.entries()) {
    const auto* row = reg.info(e.name);
    std::string sig, extras, example;
    for (char k : row->signature) sig += std::string(sig.empty() ? "" : ", ") + k;
    for (auto x : row->extras) extras += std::string(extras.empty() ? "" : ", ") + std::string(x);
    for (double v : e.example.values()) {
      // Examples are small integers and short decimals; %g writes them as a reader expects.
      char b[32];
      std::snprintf(b, sizeof b, "%s%g", example.empty() ? "" : ", ", v);
      example += b;
    }
    out += "| `" + std::string(e.name) + "` | " + kInputs[static_cast<int>(row->input)] + " | " +
           (sig.empty() ? "none" : sig) + " | " + extras + " | [" + example + "] |\n";
  }
  return out;
}

}  // namespace ostrel
