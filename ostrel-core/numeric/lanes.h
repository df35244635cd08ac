#pragma once
// Two doubles in one vector register, for two independent divisions issued as one instruction.
// Every lane is an exact IEEE operation, so the results are bit for bit those of the scalar
// forms; only the divider is used once instead of twice, which matters where divisions are what
// bounds a step.

namespace ostrel::numeric {

using Lanes2 = double __attribute__((vector_size(16)));

struct Quotients2 {
  double first, second;
};

// a / n and b / n.
inline Quotients2 divide_both(double a, double b, double n) {
  const Lanes2 q = Lanes2{a, b} / Lanes2{n, n};
  return {q[0], q[1]};
}

}  // namespace ostrel::numeric
