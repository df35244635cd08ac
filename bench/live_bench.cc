// The live loop: S symbols (default 100) with a history of H bars each (default 10000 and
// 100000), 20 common features, then I iterations (default 1000) of "push one candle to every
// symbol, build with window 1". Prints the cost per iteration and per symbol on the JSON path
// (push and build commands, JSON rendering) and through the newest-rows table the columnar
// latest() hands out, beside one full-replay build of the same store. First, the cost of a JSON
// push alone at 10^3 and 10^6 bars of history (10 symbols, each history pushed as one batch),
// side by side: a push must not grow with the history. Then, side by side in the same run, a
// revision of every symbol's forming bar plus latest() against a committed push plus latest().
// Last, a long live loop with a retention (R steps per symbol, default 1000) runs P pushes in all
// (default 10^7) and samples the resident memory as it goes.
//
//   live_bench [--symbols S] [--iterations I] [--history H]... [--retention R] [--pushes P]

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/thread_clock.h"
#include "feature-store-core/build.h"
#include "feature-store-core/columnar.h"
#include "feature-store-core/store.h"
#include "feature-store-core/universe.h"

namespace {

using namespace ostrel;
using namespace ostrel::store;

double now() { return bench::thread_cpu_seconds(); }

const char* kSpec =
    R"({"universe":["SYM0"],"window":1,"features":[)"
    R"({"kind":"indicator","name":"Sma","params":[20]},)"
    R"({"kind":"indicator","name":"Ema","params":[20]},)"
    R"({"kind":"indicator","name":"Wma","params":[20]},)"
    R"({"kind":"indicator","name":"Rsi","params":[14]},)"
    R"({"kind":"indicator","name":"Macd","params":[12,26,9],"field":"macd"},)"
    R"({"kind":"indicator","name":"Macd","params":[12,26,9],"field":"signal"},)"
    R"({"kind":"indicator","name":"Macd","params":[12,26,9],"field":"histogram"},)"
    R"({"kind":"indicator","name":"BollingerBands","params":[20,2],"field":"upper"},)"
    R"({"kind":"indicator","name":"BollingerBands","params":[20,2],"field":"middle"},)"
    R"({"kind":"indicator","name":"BollingerBands","params":[20,2],"field":"lower"},)"
    R"({"kind":"indicator","name":"Atr","params":[14]},)"
    R"({"kind":"indicator","name":"Adx","params":[14],"field":"adx"},)"
    R"({"kind":"indicator","name":"Stochastic","params":[14,3],"field":"k"},)"
    R"({"kind":"indicator","name":"Stochastic","params":[14,3],"field":"d"},)"
    R"({"kind":"indicator","name":"Cci","params":[20]},)"
    R"({"kind":"indicator","name":"Obv"},)"
    R"({"kind":"indicator","name":"Vwap"},)"
    R"({"kind":"indicator","name":"WilliamsR","params":[14]},)"
    R"({"kind":"indicator","name":"Roc","params":[10]},)"
    R"({"kind":"indicator","name":"Mfi","params":[14]}]})";

struct Walk {
  std::mt19937_64 rng{11};
  std::normal_distribution<double> z{0.0, 1.0};
  std::vector<double> price;
  std::int64_t ts = 1700000000;
  explicit Walk(std::size_t symbols) : price(symbols, 100.0) {}
  Candle next(std::size_t s) {
    const double o = price[s];
    const double c = std::max(1.0, o * std::exp(0.01 * z(rng)));
    price[s] = c;
    const double h = std::max(o, c) * (1.0 + 0.003 * std::fabs(z(rng)));
    const double l = std::min(o, c) * (1.0 - 0.003 * std::fabs(z(rng)));
    return Candle{ts, o, h, l, c, 1000.0 + 100.0 * std::fabs(z(rng))};
  }
};

std::string push_text(const std::string& symbol, const Candle& c) {
  char buf[256];
  std::snprintf(
      buf, sizeof buf, R"({"cmd":"push","symbol":"%s","candle":[%lld,%.4f,%.4f,%.4f,%.4f,%.2f]})",
      symbol.c_str(), static_cast<long long>(c.ts), c.open, c.high, c.low, c.close, c.volume);
  return buf;
}

void run(std::size_t symbols, std::size_t history, std::size_t iterations) {
  auto made = FeatureStore::create(kSpec);
  if (!made) {
    std::printf("spec: %s\n", made.error().display().c_str());
    std::exit(1);
  }
  FeatureStore& fs = *made;
  std::vector<std::string> names;
  for (std::size_t s = 0; s < symbols; ++s) names.push_back("SYM" + std::to_string(s));
  Walk walk(symbols);
  for (std::size_t i = 0; i < history; ++i, ++walk.ts)
    for (std::size_t s = 0; s < symbols; ++s) fs.universe().push(names[s], walk.next(s), {});

  // One full replay of the whole store, as every build did before the cache.
  fs.live().set_enabled(false);
  double t0 = now();
  if (!fs.handle_command(R"({"cmd":"build"})")) std::exit(1);
  const double replay = now() - t0;
  fs.live().set_enabled(true);
  t0 = now();
  if (!fs.handle_command(R"({"cmd":"build"})")) std::exit(1);  // fills the cache
  const double cold = now() - t0;

  // The inputs of both loops are made beforehand, so only the store is timed.
  std::vector<std::vector<std::string>> texts(iterations);
  std::vector<std::vector<Candle>> bars(iterations);
  for (std::size_t it = 0; it < iterations; ++it, ++walk.ts)
    for (std::size_t s = 0; s < symbols; ++s)
      texts[it].push_back(push_text(names[s], walk.next(s)));
  for (std::size_t it = 0; it < iterations; ++it, ++walk.ts)
    for (std::size_t s = 0; s < symbols; ++s) bars[it].push_back(walk.next(s));

  // The JSON path: one push command per symbol, one build command.
  std::size_t bytes = 0;
  t0 = now();
  for (std::size_t it = 0; it < iterations; ++it) {
    for (const std::string& text : texts[it])
      if (!fs.handle_command(text)) std::exit(1);
    auto out = fs.handle_command(R"({"cmd":"build"})");
    if (!out) std::exit(1);
    bytes += out->size();
  }
  const double json = (now() - t0) / static_cast<double>(iterations);

  // The columnar path: pushes straight into the universe, the newest rows as a columnar table.
  std::size_t rows = 0;
  t0 = now();
  for (std::size_t it = 0; it < iterations; ++it) {
    for (std::size_t s = 0; s < symbols; ++s) fs.universe().push(names[s], bars[it][s], {});
    auto t = build_columnar_live(fs.universe(), fs.spec(), fs.live(), LiveRows::Latest, 1);
    if (!t) std::exit(1);
    rows += t->rows;
  }
  const double latest = (now() - t0) / static_cast<double>(iterations);

  const double per = static_cast<double>(symbols);
  std::printf(
      "history %7zu: full replay %8.1f ms, first cached build %8.1f ms | per iteration: JSON "
      "%7.1f us (%5.2f us/symbol), latest() %7.1f us (%5.2f us/symbol) | replay/JSON %.0fx | "
      "out %zu B/iter, %zu rows/iter\n",
      history, replay * 1e3, cold * 1e3, json * 1e6, json * 1e6 / per, latest * 1e6,
      latest * 1e6 / per, replay / json, bytes / iterations, rows / iterations);
  std::printf("  cached rows %zu B for %zu symbols\n", fs.live().row_bytes(), symbols);

  // A forming bar revised once per iteration against a committed bar per iteration: the same
  // pushes (one per symbol) and the same read of the newest rows.
  std::vector<std::vector<Candle>> closed(iterations), revised(iterations);
  for (std::size_t it = 0; it < iterations; ++it, ++walk.ts)
    for (std::size_t s = 0; s < symbols; ++s) closed[it].push_back(walk.next(s));
  for (std::size_t it = 0; it < iterations; ++it)
    for (std::size_t s = 0; s < symbols; ++s) revised[it].push_back(walk.next(s));  // one ts
  auto loop = [&](const std::vector<std::vector<Candle>>& in, bool forming) {
    const double start = now();
    for (std::size_t it = 0; it < iterations; ++it) {
      for (std::size_t s = 0; s < symbols; ++s)
        fs.universe().push(names[s], in[it][s], {}, forming);
      auto t = build_columnar_live(fs.universe(), fs.spec(), fs.live(), LiveRows::Latest, 1);
      if (!t) std::exit(1);
    }
    return (now() - start) / static_cast<double>(iterations);
  };
  const double committed = loop(closed, false);
  const double forming = loop(revised, true);
  std::printf(
      "  per symbol: committed push + latest() %5.2f us, forming-bar revision + latest() %5.2f us"
      " | ratio %.2fx\n",
      committed * 1e6 / per, forming * 1e6 / per, forming / committed);
}

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &pages, &resident);
  std::fclose(f);
  return got == 2
             ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE))
             : 0;
}

// The live loop of a long-running process with a retention: pushes to every symbol, a forming
// revision of every bar before it closes, latest() after each round.
void run_retention(std::size_t symbols, std::size_t retention, std::size_t pushes) {
  auto made = FeatureStore::create(kSpec);
  if (!made) std::exit(1);
  FeatureStore& fs = *made;
  fs.universe().set_retention(retention);
  std::vector<std::string> names;
  for (std::size_t s = 0; s < symbols; ++s) names.push_back("SYM" + std::to_string(s));
  Walk walk(symbols);
  const std::size_t rounds = pushes / symbols / 2;
  std::size_t first = 0;
  const double t0 = now();
  for (std::size_t r = 1; r <= rounds; ++r, ++walk.ts) {
    for (int revision = 0; revision < 2; ++revision)
      for (std::size_t s = 0; s < symbols; ++s)
        fs.universe().push(names[s], walk.next(s), {}, revision == 0);
    auto t = build_columnar_live(fs.universe(), fs.spec(), fs.live(), LiveRows::Latest, 1);
    if (!t) std::exit(1);
    if (r % (rounds / 10 == 0 ? 1 : rounds / 10) == 0 || r == 4 * retention) {
      const std::size_t rss = resident_bytes();
      if (r == 4 * retention) first = rss;
      std::printf("  retention %zu: %11zu pushes, resident %7.1f MB, cached rows %zu B\n",
                  retention, r * symbols * 2, static_cast<double>(rss) / 1e6,
                  fs.live().row_bytes());
    }
  }
  std::printf("  %zu pushes in %.1f s; resident after %zu rounds %.1f MB\n", rounds * symbols * 2,
              now() - t0, 4 * retention, static_cast<double>(first) / 1e6);
}

// Mean and worst cost of one JSON push with `history` bars already held per symbol.
struct PushCost {
  double mean_us, worst_us;
};

PushCost push_cost(std::size_t history, std::size_t symbols, std::size_t rounds) {
  auto made = FeatureStore::create(kSpec);
  if (!made) std::exit(1);
  FeatureStore& fs = *made;
  Walk walk(symbols);
  std::vector<std::string> names;
  for (std::size_t s = 0; s < symbols; ++s) names.push_back("SYM" + std::to_string(s));
  for (std::size_t s = 0; s < symbols; ++s) {
    CandleChunks batch;
    for (std::size_t i = 0; i < history; ++i) batch.append(walk.next(s));
    fs.universe().push_candles(names[s], batch);
  }
  walk.ts += static_cast<std::int64_t>(history);
  std::vector<std::string> texts;
  for (std::size_t r = 0; r < rounds; ++r, ++walk.ts)
    for (std::size_t s = 0; s < symbols; ++s) texts.push_back(push_text(names[s], walk.next(s)));
  double total = 0, worst = 0;
  for (const std::string& text : texts) {
    const double t0 = now();
    if (!fs.handle_command(text)) std::exit(1);
    const double dt = now() - t0;
    total += dt;
    worst = std::max(worst, dt);
  }
  return {total / static_cast<double>(texts.size()) * 1e6, worst * 1e6};
}

void run_push_cost(std::size_t rounds) {
  const PushCost small = push_cost(1000, 10, rounds);
  const PushCost large = push_cost(1000000, 10, rounds);
  std::printf(
      "JSON push, 10 symbols x %zu pushes: history 10^3 %.2f us (worst %.0f us), history 10^6 "
      "%.2f us (worst %.0f us) | 10^6 / 10^3: %.2fx\n",
      rounds, small.mean_us, small.worst_us, large.mean_us, large.worst_us,
      large.mean_us / small.mean_us);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t symbols = 100, iterations = 1000, retention = 1000, pushes = 10000000;
  std::vector<std::size_t> histories;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::size_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--symbols")) symbols = v;
    if (!std::strcmp(argv[i], "--iterations")) iterations = v;
    if (!std::strcmp(argv[i], "--history")) histories.push_back(v);
    if (!std::strcmp(argv[i], "--retention")) retention = v;
    if (!std::strcmp(argv[i], "--pushes")) pushes = v;
  }
  if (histories.empty()) histories = {10000, 100000};
  run_push_cost(iterations);
  for (std::size_t h : histories) run(symbols, h, iterations);
  if (pushes != 0) run_retention(symbols, retention, pushes);
}
