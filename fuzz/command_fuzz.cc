// Fuzz target for the store's two entry points: any specification text and any sequence of
// command texts must give responses or errors, never a crash, a leak or undefined behaviour.
//
// Input: the first byte picks the entry point, the rest is split at NUL bytes (a JSON text
// cannot hold a raw NUL, so nothing is lost by splitting there).
//   odd first byte:  part 0 is a specification; when the store accepts it, the other parts are
//                    commands run on it after a short series has been pushed.
//   even first byte: every part is a command run on a store with a standard specification and
//                    the same series.
// After every command:
//   - an error text is valid UTF-8 and bounded (input echoed in a message is cut short);
//   - a failed command left the store as it was, and so did every read-only command;
//   - a JSON response is valid UTF-8 and reads back as JSON.
// "As it was" is judged by what builds and labels show of the store.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feature-store-core/arrow_check.h"
#include "feature-store-core/json_reader.h"
#include "feature-store-core/store.h"

namespace {

using ostrel::store::FeatureStore;

constexpr std::string_view kSpec =
    R"({"universe":["A","B"],"features":[{"kind":"price","field":"close"},)"
    R"({"kind":"indicator","name":"Sma","params":[3]}],"labels":[{"kind":"forward_return","horizon":1}]})";
constexpr std::string_view kFallbackSpec =
    R"({"universe":["A","B"],"features":[{"kind":"price","field":"close"}],)"
    R"("labels":[{"kind":"forward_return","horizon":1}]})";

// Commands per input: enough for a push, a change of specification and a build, while one input
// stays quick.
constexpr std::size_t kMaxCommands = 8;
// No error text may grow with the input: every echoed name is cut at 256 bytes, and the longest
// fixed texts (lists of expected variants, a parameter written out in full) stay well below this.
constexpr std::size_t kMaxErrorText = 4096;

[[noreturn]] void fail() { std::abort(); }

// What builds see of the store: the table and the labels (texts or errors) under the current
// specification.
std::string observe(FeatureStore& s) {
  std::string out;
  for (std::string_view cmd : {R"({"cmd":"build","format":"csv"})", R"({"cmd":"labels"})"}) {
    auto r = s.handle_command(cmd);
    out += r ? *r : r.error().display();
    out += '\n';
  }
  return out;
}

// A short valid series, so that build commands have data to work on.
void seed(FeatureStore& s) {
  std::string cmd = R"({"cmd":"push_batch","symbol":"A","candles":[)";
  double close = 100;
  for (int i = 0; i < 30; ++i) {
    const double next = close + ((i * 7) % 5 - 2) * 0.5;
    if (i) cmd += ',';
    // Appended piece by piece: a chain of string additions trips a false overlap warning of
    // some optimisers.
    cmd += '[';
    cmd += std::to_string(1700000000 + i * 60);
    cmd += ',';
    for (double v : {close, std::max(close, next) + 1, std::min(close, next) - 1, next}) {
      cmd += std::to_string(v);
      cmd += ',';
    }
    cmd += "10]";
    close = next;
  }
  cmd += "]}";
  if (!s.handle_command(cmd)) fail();
}

// The command's name when the text is a command object; only used to tell which commands may
// change the store.
std::optional<std::string> command_name(std::string_view text) {
  auto doc = ostrel::store::JsonDocument::parse(text, ostrel::store::Duplicates::LastWins);
  if (!doc) return std::nullopt;
  auto cmd = (*doc)->root().field("cmd");
  if (!cmd || !cmd->is_string()) return std::nullopt;
  return std::string(cmd->as_string());
}

bool mutating(const std::optional<std::string>& name) {
  return name &&
         (*name == "set_spec" || *name == "reset" || *name == "push" || *name == "push_batch");
}

void run_command(FeatureStore& store, std::string_view text) {
  const std::string before = observe(store);
  auto r = store.handle_command(text);
  if (!r) {
    const std::string shown = r.error().display();
    if (shown.size() > kMaxErrorText || !ostrel::store::is_valid_utf8(shown)) fail();
    if (observe(store) != before) fail();  // a failed command changed the store
    return;
  }
  if (!ostrel::store::is_valid_utf8(*r)) fail();
  if (!r->empty() && r->front() == '{' &&
      !ostrel::store::JsonDocument::parse(*r, ostrel::store::Duplicates::LastWins))
    fail();  // a JSON response that does not read back
  if (!mutating(command_name(text)) && observe(store) != before) fail();
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t nul = text.find('\0');
    parts.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos || parts.size() > kMaxCommands) break;
    text.remove_prefix(nul + 1);
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string_view> parts = split(text);
  if (data[0] & 1) {
    auto created = FeatureStore::create(parts[0]);
    if (!created) {
      const std::string shown = created.error().display();
      if (shown.size() > kMaxErrorText || !ostrel::store::is_valid_utf8(shown)) fail();
      return 0;
    }
    seed(*created);
    (void)observe(*created);
    for (std::size_t i = 1; i < parts.size(); ++i) run_command(*created, parts[i]);
    return 0;
  }
  auto created = FeatureStore::create(kSpec);
  if (!created) created = FeatureStore::create(kFallbackSpec);
  if (!created) fail();
  FeatureStore& store = *created;
  seed(store);
  for (std::string_view cmd : parts) run_command(store, cmd);
  // The store still answers after whatever it was given.
  if (!store.handle_command(R"({"cmd":"version"})")) fail();
  return 0;
}
