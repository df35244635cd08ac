// Prints a 64-bit hash of the bits every registered member produces with its example parameters
// on three series, through the one-step update and through the block loop the build runs:
//
//   value_dump > before.txt   ...change...   value_dump > after.txt && diff before.txt after.txt
//
// The series: a plain random walk; the walk with rejected steps (non-finite and inverted candles,
// a missing reference) and a price spike; and a hostile walk of tiny, huge, zero and negative
// prices. Any change of a value, an extra, a NaN's presence or a sign of zero changes the hash.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/market_data.h"
#include "ostrel-core/registry.h"

namespace {

using ostrel::Candle;
using ostrel::StepContext;

struct Hash {
  std::uint64_t h = 1469598103934665603ULL;
  void add(double x) {
    std::uint64_t b = 0;
    if (std::isnan(x)) x = std::numeric_limits<double>::quiet_NaN();  // any NaN is "no value"
    std::memcpy(&b, &x, sizeof b);
    for (int k = 0; k < 8; ++k) {
      h ^= (b >> (8 * k)) & 0xff;
      h *= 1099511628211ULL;
    }
  }
};

// The market's candles with the i-th step altered by f; contexts point at the copies.
struct Series {
  std::vector<Candle> candles;
  std::vector<StepContext> contexts;
};

Series derive(const ostrel::bench::Market& m, int kind) {
  Series s;
  s.candles = m.candles;
  s.contexts = m.contexts;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < s.candles.size(); ++i) {
    Candle& c = s.candles[i];
    if (kind == 1) {
      if (i % 97 == 13) c.close = nan;
      if (i % 89 == 7) std::swap(c.high, c.low);
      if (i % 211 == 5) c.high = inf;
      if (i % 53 == 11) s.contexts[i].reference.reset();
      if (i % 71 == 3) c.volume = -1.0;
      if (i == 1500) {
        c.close *= 1e9;
        c.high = c.close;
      }
    } else if (kind == 2) {
      const double scale = i % 7 == 0 ? 1e-300 : i % 7 == 1 ? 1e300 : i % 7 == 2 ? 0.0 : 1.0;
      const double sign = i % 5 == 0 ? -1.0 : 1.0;
      c.open *= scale * sign;
      c.close *= scale * sign;
      c.high = std::max({c.open, c.close, c.high * scale * sign});
      c.low = std::min({c.open, c.close, c.low * scale * sign});
      if (i % 13 == 0) c.volume = 0.0;
    }
    s.contexts[i].candle = &s.candles[i];
  }
  return s;
}

}  // namespace

int main() {
  const auto market = ostrel::bench::make_market(3000, 11);
  std::vector<Series> series;
  for (int k = 0; k < 3; ++k) series.push_back(derive(market, k));
  const auto& reg = ostrel::Registry::instance();
  constexpr std::size_t kBlock = 256;
  for (const auto& e : reg.entries()) {
    auto v = e.example.values();
    const std::vector<double> params(v.begin(), v.end());
    const std::size_t nx = reg.canonical(e.name)->extras.size();
    std::printf("%s", std::string(e.name).c_str());
    for (const Series& s : series) {
      Hash one, blk;
      auto a = reg.build(e.name, params);
      for (const auto& c : s.contexts) {
        const auto r = (*a)->update(c);
        one.add(r ? *r : std::numeric_limits<double>::quiet_NaN());
        const auto ex = (*a)->extras();
        for (std::size_t k = 0; k < nx; ++k)
          one.add(r && k < ex.size() ? ex[k] : std::numeric_limits<double>::quiet_NaN());
      }
      auto b = reg.build(e.name, params);
      std::vector<double> values(kBlock), extras(kBlock * nx + 1);
      auto columns = std::make_unique<ostrel::BlockColumns>();
      for (std::size_t b0 = 0; b0 < s.contexts.size(); b0 += kBlock) {
        const std::size_t len = std::min(kBlock, s.contexts.size() - b0);
        (*b)->update_block(columns->fill(std::span(s.contexts).subspan(b0, len)), values.data(),
                           extras.data(), nx);
        for (std::size_t j = 0; j < len; ++j) {
          blk.add(values[j]);
          for (std::size_t k = 0; k < nx; ++k) blk.add(extras[j * nx + k]);
        }
      }
      std::printf(" %016llx%s", static_cast<unsigned long long>(one.h),
                  one.h == blk.h ? "" : "!block-differs");
    }
    std::printf("\n");
  }
  return 0;
}
