// JSON in and text out, near memory speed: decode MB/s of market data documents (candles as
// arrays, candles as objects, series with order books and trades) by the bulk scanner and by the
// general reader, the number conversion alone (the vendored converter against std::from_chars),
// and render MB/s of JSON and CSV tables. With --python, CPython's json.loads is timed on the
// same texts as a floor reference. Times are CPU time of the benchmark thread (the machine is
// shared).
//
// With --hash 1 the rendered texts' FNV-1a hashes are printed too, to show that a change to the
// renderers leaves their bytes as they were.
//
//   json_io_bench [--symbols S] [--candles N] [--python /path/to/python] [--render-only 1]
//                 [--hash 1]

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/thread_clock.h"
#include "fast_float/fast_float.h"
#include "feature-store-core/data_scanner.h"
#include "feature-store-core/feeds.h"
#include "feature-store-core/json_reader.h"
#include "feature-store-core/render.h"

namespace {

using namespace ostrel;
using namespace ostrel::store;

double cpu_now() { return bench::thread_cpu_seconds(); }

// The best of a few runs: neighbours on a shared machine only ever slow a run down.
template <class F>
double best_seconds(F&& f, int runs = 3) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double t0 = cpu_now();
    f();
    best = std::min(best, cpu_now() - t0);
  }
  return best;
}

void put_price(std::string& out, double x) {
  char buf[32];
  auto r =
      std::to_chars(buf, buf + sizeof buf, std::round(x * 100.0) / 100.0, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void put_int(std::string& out, long long v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

enum class Form { Arrays, Objects, BooksTrades };

// {"SYM0":[...],...} with random-walk candles; BooksTrades adds five levels a side and three
// trades per candle, all in object form.
std::string make_documents(Form form, std::size_t symbols, std::size_t candles) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> z(0.0, 1.0);
  std::string out = "{";
  for (std::size_t s = 0; s < symbols; ++s) {
    if (s) out += ',';
    out += "\"SYM" + std::to_string(s) + "\":";
    out += form == Form::BooksTrades ? "{\"candles\":[" : "[";
    double p = 100.0 + 10.0 * static_cast<double>(s);
    std::vector<double> closes;
    for (std::size_t i = 0; i < candles; ++i) {
      const double o = p, c = std::max(1.0, o * std::exp(0.01 * z(rng)));
      const double h = std::max(o, c) * (1.0 + 0.003 * std::fabs(z(rng))) + 0.01;
      const double l = std::min(o, c) * (1.0 - 0.003 * std::fabs(z(rng))) - 0.01;
      const double v = 1000.0 + 100.0 * std::fabs(z(rng));
      const long long ts = 1700000000000LL + 60000LL * static_cast<long long>(i);
      if (i) out += ',';
      if (form == Form::Arrays) {
        out += '[';
        put_int(out, ts);
        for (double x : {o, h, l, c, v}) {
          out += ',';
          put_price(out, x);
        }
        out += ']';
      } else {
        const char* names[] = {
            ",\"open\":", ",\"high\":", ",\"low\":", ",\"close\":", ",\"volume\":"};
        const double xs[] = {o, h, l, c, v};
        out += "{\"ts\":";
        put_int(out, ts);
        for (int k = 0; k < 5; ++k) {
          out += names[k];
          put_price(out, xs[k]);
        }
        out += '}';
      }
      closes.push_back(c);
      p = c;
    }
    out += ']';
    if (form == Form::BooksTrades) {
      out += ",\"books\":[";
      for (std::size_t i = 0; i < candles; ++i) {
        if (i) out += ',';
        const auto side = [&](const char* name, double sign) {
          out += name;
          for (int k = 0; k < 5; ++k) {
            if (k) out += ',';
            out += "{\"price\":";
            put_price(out, closes[i] + sign * 0.01 * (k + 1));
            out += ",\"size\":";
            put_price(out, 1.0 + std::fabs(z(rng)));
            out += '}';
          }
        };
        side("{\"bids\":[", -1.0);
        side("],\"asks\":[", 1.0);
        out += "]}";
      }
      out += "],\"trades\":[";
      for (std::size_t i = 0; i < candles; ++i) {
        if (i) out += ',';
        out += '[';
        for (int k = 0; k < 3; ++k) {
          if (k) out += ',';
          out += "{\"price\":";
          put_price(out, closes[i] + 0.01 * z(rng));
          out += ",\"size\":";
          put_price(out, 0.1 + std::fabs(z(rng)));
          out += (rng() & 1) ? ",\"side\":\"buy\"" : ",\"side\":\"sell\"";
          out += ",\"timestamp\":";
          put_int(out, 1700000000000LL + 60000LL * static_cast<long long>(i) + k);
          out += '}';
        }
        out += ']';
      }
      out += "]}";
    }
  }
  out += '}';
  return out;
}

// A table shaped like a build's: five raw prices, fifteen smoothed prices with full decimals,
// five oscillators around zero, the first 30 rows of each symbol warming up (missing).
FeatureTable make_table(std::size_t symbols, std::size_t rows_per_symbol) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> z(0.0, 1.0);
  FeatureTable t;
  for (int c = 0; c < 25; ++c) t.columns.push_back("Feature(" + std::to_string(c) + ",2)");
  for (std::size_t s = 0; s < symbols; ++s) {
    t.symbols.push_back("SYM" + std::to_string(s));
    double p = 100.0;
    for (std::size_t r = 0; r < rows_per_symbol; ++r) {
      p *= std::exp(0.01 * z(rng));
      t.index.push_back(
          {static_cast<std::uint32_t>(s), 1700000000000LL + 60000LL * static_cast<long long>(r)});
      for (int c = 0; c < 25; ++c) {
        double x = c < 5    ? std::round(p * 100.0) / 100.0
                   : c < 20 ? p * (1.0 + 1e-3 * z(rng))
                            : 0.5 * z(rng);
        if (c >= 5 && r < 30) x = std::nan("");
        t.cells.push_back(x);
      }
    }
  }
  t.rows = t.index.size();
  return t;
}

double python_json_mbps(const char* python, const std::string& text) {
  if (python == nullptr) return 0.0;
  char path[] = "/tmp/json_io_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0.0;
  FILE* f = fdopen(fd, "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  const std::string cmd =
      std::string(python) +
      " -c 'import json,sys,time\n"
      "t=open(sys.argv[1]).read()\n"
      "b=1e300\n"
      "for _ in range(3):\n"
      "  t0=time.process_time(); json.loads(t); b=min(b,time.process_time()-t0)\n"
      "print(len(t)/1e6/b)' " +
      path;
  FILE* p = popen(cmd.c_str(), "r");
  double mbps = 0.0;
  if (p != nullptr) {
    if (std::fscanf(p, "%lf", &mbps) != 1) mbps = 0.0;
    pclose(p);
  }
  std::remove(path);
  return mbps;
}

// Every number literal of a text (outside strings), for the conversion-only timing.
std::vector<std::string_view> number_literals(const std::string& text) {
  std::vector<std::string_view> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') in_string = !in_string;
    if (in_string || !(c == '-' || (c >= '0' && c <= '9'))) continue;
    std::size_t j = i;
    while (j < text.size() && std::strchr("-+.eE0123456789", text[j]) != nullptr) ++j;
    out.emplace_back(text.data() + i, j - i);
    i = j - 1;
  }
  return out;
}

std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 14695981039346656037u;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t symbols = 10, candles = 100000;
  const char* python = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--symbols")) symbols = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--candles")) candles = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--python")) python = argv[i + 1];
  }
  bool render_only = false, hash = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--render-only")) render_only = std::atoi(argv[i + 1]) != 0;
    if (!std::strcmp(argv[i], "--hash")) hash = std::atoi(argv[i + 1]) != 0;
  }
  std::printf("(CPU time of the benchmark thread, best of 3; %zu symbols x %zu candles)\n", symbols,
              candles);
  double sink = 0.0;
  if (!render_only) {
    std::printf("%-22s %9s %12s %12s %12s\n", "decode", "MB", "scanner", "general", "CPython json");
    const struct {
      const char* name;
      Form form;
    } forms[] = {{"candles as arrays", Form::Arrays},
                 {"candles as objects", Form::Objects},
                 {"with books and trades", Form::BooksTrades}};
    std::string array_text;
    for (const auto& f : forms) {
      const std::string text = make_documents(f.form, symbols, candles);
      const double mb = static_cast<double>(text.size()) / 1e6;
      bool scanned = true;
      const double fast = best_seconds([&] { scanned &= scan_documents(text).has_value(); });
      bool decoded = true;
      const double general = best_seconds([&] {
        auto doc = JsonDocument::parse(text, Duplicates::LastWins);
        decoded &= doc && decode_batch((*doc)->root()).has_value();
      });
      if (!scanned || !decoded) {
        std::fprintf(stderr, "%s: not decoded\n", f.name);
        return 1;
      }
      std::printf("%-22s %9.1f %8.0f MB/s %7.0f MB/s %7.0f MB/s\n", f.name, mb, mb / fast,
                  mb / general, python_json_mbps(python, text));
      if (f.form == Form::Arrays) array_text = text;
    }

    // The numbers alone, from the candle-array text: the vendored converter against the
    // standard library's (both correctly rounded).
    const auto lits = number_literals(array_text);
    std::size_t lit_bytes = 0;
    for (auto l : lits) lit_bytes += l.size();
    const double ff = best_seconds([&] {
      for (auto l : lits) {
        double d = 0;
        fast_float::from_chars(l.data(), l.data() + l.size(), d);
        sink += d;
      }
    });
    const double fc = best_seconds([&] {
      for (auto l : lits) {
        double d = 0;
        std::from_chars(l.data(), l.data() + l.size(), d);
        sink += d;
      }
    });
    std::printf(
        "number conversion      %zu literals: fast_float %.0f MB/s, std::from_chars %.0f MB/s\n",
        lits.size(), static_cast<double>(lit_bytes) / 1e6 / ff,
        static_cast<double>(lit_bytes) / 1e6 / fc);
  }

  const FeatureTable table = make_table(symbols, candles);
  std::size_t json_bytes = 0, csv_bytes = 0;
  const double rj = best_seconds([&] { json_bytes = render_json(table).size(); });
  const double rc = best_seconds([&] { csv_bytes = render_csv(table).size(); });
  std::printf("render JSON            %.1f MB at %.0f MB/s\n",
              static_cast<double>(json_bytes) / 1e6, static_cast<double>(json_bytes) / 1e6 / rj);
  std::printf("render CSV             %.1f MB at %.0f MB/s\n", static_cast<double>(csv_bytes) / 1e6,
              static_cast<double>(csv_bytes) / 1e6 / rc);
  if (hash)
    std::printf("rendered text hashes   JSON %016llx, CSV %016llx\n",
                static_cast<unsigned long long>(fnv1a(render_json(table))),
                static_cast<unsigned long long>(fnv1a(render_csv(table))));
  return sink == 1.5 ? 1 : 0;
}
