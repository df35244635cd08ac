// Memory grows with the data, never with a declared period alone: under hostile parameters no
// indicator may take more than a fixed budget over a short series. Counting allocations needs a
// replaced global operator new, which the sanitizer runtimes also provide, so this check is a
// binary of its own and the sanitizer build runs every other test.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "ostrel-core/registry.h"
#include "tests/cpp/test_support.h"

// Live-byte accounting of global new/delete.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
constexpr std::size_t kHeader = 16;
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, &n, sizeof n);
  const std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + kHeader;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - kHeader;
  std::size_t n;
  std::memcpy(&n, base, sizeof n);
  g_live.fetch_sub(n);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace ostrel {
namespace {

class AllocationBound : public ::testing::TestWithParam<const FamilyEntry*> {};

// The counter must see the registry's own allocations, or the bound below would be vacuous.
TEST(AllocationCounter, SeesAllocations) {
  const std::size_t before = g_live.load();
  auto* v = new std::vector<double>(1 << 16);
  EXPECT_GE(g_live.load() - before, (std::size_t{1} << 16) * sizeof(double));
  delete v;
  EXPECT_EQ(g_live.load(), before);
}

TEST_P(AllocationBound, HostileParametersStayWithinBudget) {
  const FamilyEntry& e = *GetParam();
  const NameInfo* row = Registry::instance().info(e.name);
  ASSERT_NE(row, nullptr);
  const double hostile[] = {1e-300, 0.5, 1e300, 2147483648.0, 9007199254740992.0, 16777216.0};
  static const std::vector<testing::Step> steps = testing::random_walk(64);
  for (std::size_t j = 0; j < row->signature.size(); ++j) {
    for (double h : hostile) {
      Example ex = e.example;
      ex.v[j] = h;
      const std::size_t before = g_live.load();
      g_peak.store(before);
      {
        auto r = Registry::instance().build(e.name, ex.values());
        if (r)
          for (const auto& s : steps) (void)(*r)->update(testing::full_context(s));
      }
      EXPECT_LT(g_peak.load() - before, std::size_t{64} << 20)
          << e.name << " parameter #" << j << " = " << h << " allocated without bound";
    }
  }
}

std::vector<const FamilyEntry*> all_entries() {
  std::vector<const FamilyEntry*> v;
  for (const auto& e : Registry::instance().entries()) v.push_back(&e);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Registered, AllocationBound, ::testing::ValuesIn(all_entries()),
                         [](const auto& param_info) {
                           return std::string(param_info.param->name);
                         });

}  // namespace
}  // namespace ostrel
