// Replays one million steps through every registered indicator (built by name with its example
// parameters, or with the parameters given on the command line) and prints nanoseconds per
// update. Also writes the series' candles as raw doubles so a peer library can be timed on the
// very same data.
//
//   ostrel_bench [--steps N] [--dump FILE] [--values DIR] [--only Name=p1,p2,... ...] [--build]
//
// With --values it also writes each member's values (NaN for none) to DIR/<name>.f64, so the
// pairing with the peer can be checked on the very series both were timed on.
//
// With --build it instead times a full build (plan + replay + rows, no JSON) of a specification
// of twenty typical features over one symbol, against the sum of those members' own costs (step
// by step, and through the block loop the build runs); --reps N times only the build, N times.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/market_data.h"
#include "bench/thread_clock.h"
#include "bench/twenty_features.h"
#include "feature-store-core/build.h"
#include "feature-store-core/spec.h"
#include "feature-store-core/universe.h"
#include "ostrel-core/catalogue_markdown.h"
#include "ostrel-core/indicator_text.h"
#include "ostrel-core/registry.h"

namespace {

double cpu_seconds() { return ostrel::bench::thread_cpu_seconds(); }

struct Job {
  std::string name;
  std::vector<double> params;
};

double time_one(ostrel::Evaluator& ev, const std::vector<ostrel::StepContext>& ctx, double& sink) {
  const double t0 = cpu_seconds();
  double acc = 0;
  std::size_t extras = 0;
  for (const auto& c : ctx) {
    if (auto v = ev.update(c)) {
      acc += *v;
      extras += ev.extras().size();
    }
  }
  const double t1 = cpu_seconds();
  sink += acc + static_cast<double>(extras);
  return (t1 - t0) * 1e9 / static_cast<double>(ctx.size());
}

// The blocks of a replay with their columns, derived before timing: the build derives them once
// per block for all its evaluators, so they are no member's own cost (the build figure has them).
// Each column is one array over the whole replay, as the peer's inputs are, so a member streams
// through memory exactly as the peer does.
struct Blocks {
  std::vector<ostrel::StepBlock> blocks;
  std::vector<ostrel::Candle> candles;
  std::vector<double> open, high, low, close, volume, reference;
  std::vector<std::uint8_t> close_ok, candle_ok, pair_ok;
};

Blocks make_blocks(const std::vector<ostrel::StepContext>& ctx) {
  constexpr std::size_t kBlock = ostrel::BlockColumns::kMax;
  Blocks b;
  ostrel::BlockColumns columns;
  auto append = [](auto& to, const auto* from, std::size_t len) {
    to.insert(to.end(), from, from + len);
  };
  for (std::size_t at = 0; at < ctx.size(); at += kBlock) {
    const std::size_t len = std::min(kBlock, ctx.size() - at);
    const ostrel::StepBlock one = columns.fill(std::span(ctx).subspan(at, len));
    append(b.candles, one.candles.records, len);
    append(b.open, one.candles.open, len);
    append(b.high, one.candles.high, len);
    append(b.low, one.candles.low, len);
    append(b.close, one.candles.close, len);
    append(b.volume, one.candles.volume, len);
    append(b.reference, one.reference, len);
    append(b.close_ok, one.close_ok, len);
    append(b.candle_ok, one.candle_ok, len);
    append(b.pair_ok, one.pair_ok, len);
  }
  for (std::size_t at = 0; at < ctx.size(); at += kBlock) {
    const ostrel::CandleColumns whole{b.candles.data(), b.open.data(),  b.high.data(),
                                      b.low.data(),     b.close.data(), b.volume.data()};
    b.blocks.push_back({std::span(ctx).subspan(at, std::min(kBlock, ctx.size() - at)),
                        whole.from(at), b.close_ok.data() + at, b.candle_ok.data() + at,
                        b.reference.data() + at, b.pair_ok.data() + at});
  }
  return b;
}

// The same replay through the block loop the build uses (256 steps per call).
double time_block(ostrel::Evaluator& ev, const Blocks& blocks, std::size_t steps,
                  std::size_t n_extras, double& sink) {
  constexpr std::size_t kBlock = ostrel::BlockColumns::kMax;
  std::vector<double> values(kBlock), extras(kBlock * n_extras);
  const double t0 = cpu_seconds();
  double acc = 0;
  for (const auto& b : blocks.blocks) {
    ev.update_block(b, values.data(), extras.data(), n_extras);
    acc += values[b.steps.size() - 1];
  }
  const double t1 = cpu_seconds();
  sink += acc;
  return (t1 - t0) * 1e9 / static_cast<double>(steps);
}

constexpr const char* kBuildSpec = ostrel::bench::kTwentyFeatures;

int run_build(std::size_t steps, int reps) {
  using namespace ostrel;
  auto spec = store::accept_spec(kBuildSpec);
  if (!spec) {
    std::fprintf(stderr, "%s\n", spec.error().display().c_str());
    return 2;
  }
  const auto market = bench::make_market(steps);
  store::Universe universe;
  store::SymbolSeries series;
  for (const Candle& c : market.candles) series.append_candle(c);
  universe.insert("BENCH", std::move(series));
  const Blocks blocks = make_blocks(market.contexts);

  // The members on their own, once per distinct evaluator: step by step through update, and
  // through the block loop the build runs (with the extras the feature list reads), so that
  // the build minus the block loops is the build's own share.
  double members = 0, members_block = 0, sink = 0;
  std::vector<std::string> seen;
  const int member_reps = reps > 0 ? 0 : 3;
  for (const auto& f : spec->features) {
    if (f.kind == store::Feature::Kind::Price) continue;
    if (std::find(seen.begin(), seen.end(), f.key) != seen.end()) continue;
    seen.push_back(f.key);
    std::size_t n_extras = 0;
    for (const auto& g : spec->features) {
      if (g.key != f.key || !g.field) continue;
      const auto* row = Registry::instance().canonical(g.name);
      for (std::size_t k = 0; k < row->extras.size(); ++k)
        if (row->extras[k] == *g.field) n_extras = std::max(n_extras, k + 1);
    }
    double best = 1e300, best_block = 1e300;
    for (int rep = 0; rep < member_reps; ++rep) {
      auto ev = Registry::instance().build(f.name, f.params);
      best = std::min(best, time_one(**ev, market.contexts, sink));
      auto evb = Registry::instance().build(f.name, f.params);
      best_block = std::min(best_block, time_block(**evb, blocks, steps, n_extras, sink));
    }
    members += best;
    members_block += best_block;
  }
  // With --reps the build alone runs that many times (for a profiler).
  double build = 1e300;
  for (int rep = 0; rep < (reps > 0 ? reps : 3); ++rep) {
    const double t0 = cpu_seconds();
    auto table = store::build_table(universe, *spec);
    const double t1 = cpu_seconds();
    if (!table) {
      std::fprintf(stderr, "%s\n", table.error().display().c_str());
      return 2;
    }
    sink += static_cast<double>(table->rows);
    build = std::min(build, (t1 - t0) * 1e9 / static_cast<double>(steps));
  }
  // What any build pays for its output alone: a fresh table of the same shape (one row of
  // cells and one index entry per step) allocated and written once. On a kernel that hands out
  // zeroed pages one fault at a time this is a large part of the build's own share.
  double table_memory = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    const double t0 = cpu_seconds();
    const std::size_t ncells = steps * spec->features.size();
    const std::unique_ptr<double[]> cells(new double[ncells]);  // not zeroed: written once
    const std::unique_ptr<store::IndexEntry[]> index(new store::IndexEntry[steps]);
    for (std::size_t i = 0; i < ncells; ++i) cells[i] = static_cast<double>(i);
    for (std::size_t i = 0; i < steps; ++i) index[i].ts = static_cast<std::int64_t>(i);
    const double t1 = cpu_seconds();
    sink += cells[steps / 2] + static_cast<double>(index[steps / 3].ts);
    table_memory = std::min(table_memory, (t1 - t0) * 1e9 / static_cast<double>(steps));
  }
  std::printf(
      "features\t%zu\nevaluators\t%zu\nderived\t%zu\nmembers_ns_per_step\t%.2f\n"
      "members_block_ns_per_step\t%.2f\nbuild_ns_per_step\t%.2f\n"
      "build_own_ns_per_step\t%.2f\ntable_memory_ns_per_step\t%.2f\nratio\t%.3f\n"
      "ratio_block\t%.3f\n",
      spec->features.size(), seen.size(), store::derived_evaluators(*spec), members, members_block,
      build, build - members_block, table_memory, build / members, build / members_block);
  std::fprintf(stderr, "checksum %g\n", sink);
  return 0;
}

// The implemented indicators as a markdown table: name, input, parameter kinds, extras and the
// example parameters (which construct successfully).
int print_catalogue() {
  std::fputs(ostrel::catalogue_markdown().c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t steps = 1000000;
  const char* dump = nullptr;
  const char* values_dir = nullptr;
  std::vector<Job> jobs;
  bool build_mode = false, catalogue_mode = false;
  int build_reps = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--steps") && i + 1 < argc) {
      steps = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--catalogue")) {
      catalogue_mode = true;
    } else if (!std::strcmp(argv[i], "--build")) {
      build_mode = true;
    } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
      build_reps = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--values") && i + 1 < argc) {
      values_dir = argv[++i];
    } else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc) {
      dump = argv[++i];
    } else if (!std::strcmp(argv[i], "--only")) {
      while (i + 1 < argc && argv[i + 1][0] != '-') {
        std::string s = argv[++i];
        Job j;
        const auto eq = s.find('=');
        j.name = s.substr(0, eq);
        if (eq != std::string::npos) {
          std::string rest = s.substr(eq + 1);
          char* p = rest.data();
          while (*p) {
            j.params.push_back(std::strtod(p, &p));
            if (*p == ',') ++p;
          }
        }
        jobs.push_back(std::move(j));
      }
    }
  }
  if (build_mode) return run_build(steps, build_reps);
  if (catalogue_mode) return print_catalogue();
  const auto& reg = ostrel::Registry::instance();
  if (jobs.empty())
    for (const auto& e : reg.entries()) {
      auto v = e.example.values();
      jobs.push_back({std::string(e.name), {v.begin(), v.end()}});
    }

  const auto market = ostrel::bench::make_market(steps);
  if (dump) {
    // Columns: open, high, low, close, volume, reference; one block of `steps` doubles each.
    std::FILE* f = std::fopen(dump, "wb");
    if (!f) return 2;
    for (int col = 0; col < 6; ++col)
      for (std::size_t i = 0; i < steps; ++i) {
        const auto& c = market.candles[i];
        const double v = col == 0   ? c.open
                         : col == 1 ? c.high
                         : col == 2 ? c.low
                         : col == 3 ? c.close
                         : col == 4 ? c.volume
                                    : market.reference[i];
        std::fwrite(&v, sizeof v, 1, f);
      }
    std::fclose(f);
  }

  const Blocks blocks = make_blocks(market.contexts);
  double sink = 0;
  std::printf("name\tfamily\tparams\tns_per_update\tns_per_step_block\n");
  for (const auto& j : jobs) {
    auto probe = reg.build(j.name, j.params);
    if (!probe) {
      std::fprintf(stderr, "%s: %s\n", j.name.c_str(), probe.error().display().c_str());
      continue;
    }
    // Best of three runs on fresh evaluators: the minimum is the least disturbed by the machine.
    // The block loop's runs follow one another, as the peer's repeated calls do: after a run of
    // the step-by-step loop (which streams the whole step records) its columns would start cold.
    const auto* info = reg.canonical(j.name);
    double best = 1e300, best_block = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
      auto fresh = reg.build(j.name, j.params);
      best = std::min(best, time_one(**fresh, market.contexts, sink));
    }
    for (int rep = 0; rep < 3; ++rep) {
      auto fresh_block = reg.build(j.name, j.params);
      best_block =
          std::min(best_block, time_block(**fresh_block, blocks, steps, info->extras.size(), sink));
    }
    if (values_dir) {
      auto ev = reg.build(j.name, j.params);
      std::vector<double> out(steps), ex(ostrel::BlockColumns::kMax * info->extras.size() + 1);
      for (std::size_t b = 0; b < blocks.blocks.size(); ++b)
        (*ev)->update_block(blocks.blocks[b], out.data() + b * ostrel::BlockColumns::kMax,
                            ex.data(), info->extras.size());
      const std::string path = std::string(values_dir) + "/" + j.name + ".f64";
      if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(out.data(), sizeof(double), out.size(), f);
        std::fclose(f);
      }
    }
    std::string ps;
    for (std::size_t k = 0; k < j.params.size(); ++k) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%g", k ? "," : "", j.params[k]);
      ps += b;
    }
    const auto* row = reg.canonical(j.name);
    const std::string family(ostrel::family_name(row->family));
    std::printf("%s\t%s\t%s\t%.2f\t%.2f\n", j.name.c_str(), family.c_str(), ps.c_str(), best,
                best_block);
    std::fflush(stdout);
  }
  std::fprintf(stderr, "checksum %g\n", sink);
  return 0;
}
