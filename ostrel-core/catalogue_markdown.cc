/*
 * Builds the indicator catalogue as a markdown table from the registry. For each registry entry it
 * joins the registry's info for that name (input kind, parameter signature, extras) with the
 * indicator's text and the entry's example values, and writes one row after the two header lines.
 */
#include "ostrel-core/catalogue_markdown.h"

#include <cstdio>

#include "ostrel-core/indicator_text.h"
#include "ostrel-core/registry.h"

namespace ostrel {

std::string catalogue_markdown() {
  // Entry k names the input kind whose enum value is k, because the row's input is cast to an
  // index into this list.
  static const char* kInputs[] = {
      "close",        "candle", "pair", "derivatives", "book", "trades", "trades + book + close",
      "cross-section"};
  const auto& reg = Registry::instance();
  std::string out =
      "| name | input | parameters | extras | example | description |\n"
      "|---|---|---|---|---|---|\n";
  for (const auto& e : reg.entries()) {
    const auto* row = reg.info(e.name);
    const auto* text = indicator_text(e.name);
    // Each kind followed by its meaning: "N period, F multiplier".
    std::string sig, extras, example;
    std::string_view meanings = text != nullptr ? text->params : std::string_view{};
    // Each signature character takes the next "; "-separated meaning, so signature NF with
    // meanings "period; multiplier" gives "N period, F multiplier". Once the meanings run out, a
    // kind gets an empty one.
    for (char k : row->signature) {
      const auto cut = meanings.find("; ");
      sig += std::string(sig.empty() ? "" : ", ") + k + " " + std::string(meanings.substr(0, cut));
      meanings = cut == std::string_view::npos ? std::string_view{} : meanings.substr(cut + 2);
    }
    for (auto x : row->extras) extras += std::string(extras.empty() ? "" : ", ") + std::string(x);
    for (double v : e.example.values()) {
      // Examples are small integers and short decimals; %g writes them as a reader expects.
      char b[32];
      std::snprintf(b, sizeof b, "%s%g", example.empty() ? "" : ", ", v);
      example += b;
    }
    out += "| `" + std::string(e.name) + "` | " + kInputs[static_cast<int>(row->input)] + " | " +
           (sig.empty() ? "none" : sig) + " | " + extras + " | [" + example + "] | " +
           std::string(text != nullptr ? text->description : std::string_view{}) + " |\n";
  }
  return out;
}

}  // namespace ostrel
