#pragma once
// The feature list the build benchmarks share (the headline one of the README).

namespace ostrel::bench {

// Twenty typical features: averages, oscillators, bands (two fields of one evaluator), range,
// dispersion and regression members, and two raw fields.
inline constexpr const char* kTwentyFeatures = R"({"universe":["BENCH"],"features":[
  {"kind":"price","field":"close"},{"kind":"price","field":"volume"},
  {"kind":"indicator","name":"Sma","params":[20]},{"kind":"indicator","name":"Ema","params":[20]},
  {"kind":"indicator","name":"Wma","params":[20]},{"kind":"indicator","name":"Dema","params":[20]},
  {"kind":"indicator","name":"Tema","params":[20]},{"kind":"indicator","name":"Kama","params":[10,2,30]},
  {"kind":"indicator","name":"Rsi","params":[14]},{"kind":"indicator","name":"Roc","params":[10]},
  {"kind":"indicator","name":"Cmo","params":[14]},
  {"kind":"indicator","name":"MacdIndicator","params":[12,26,9]},
  {"kind":"indicator","name":"MacdIndicator","params":[12,26,9],"field":"signal"},
  {"kind":"indicator","name":"BollingerBands","params":[20,2],"field":"upper"},
  {"kind":"indicator","name":"BollingerBands","params":[20,2],"field":"lower"},
  {"kind":"indicator","name":"Atr","params":[14]},{"kind":"indicator","name":"Natr","params":[14]},
  {"kind":"indicator","name":"StdDev","params":[20]},{"kind":"indicator","name":"ZScore","params":[20]},
  {"kind":"indicator","name":"LinearRegression","params":[14]}]})";

}  // namespace ostrel::bench
