/*
 * Declares one registration function per indicator family. Each takes the shared FamilyTable by
 * reference and adds that family's indicators to it. The definition shown for the market-profile
 * histograms does this by calling t.add with an indicator type, the name it is listed under and
 * its default arguments. One table can therefore collect every family's names through successive
 * calls.
 */
#pragma once
// Each implemented family registers its names here; registry.cc lists the families in one place.

#include "ostrel-core/registry.h"

namespace ostrel {

// Families are split into sub-groups by theme, such as basic and adaptive moving averages. Each
// sub-group has its own function, so a source file only defines the functions for the indicators
// it implements.
void register_moving_averages_basic(FamilyTable& t);
void register_moving_averages_adaptive(FamilyTable& t);
void register_momentum_rsi(FamilyTable& t);
void register_momentum_oscillators(FamilyTable& t);
void register_momentum_averages(FamilyTable& t);
void register_volatility_range(FamilyTable& t);
void register_volatility_returns(FamilyTable& t);
void register_bands_centre(FamilyTable& t);
void register_bands_channels(FamilyTable& t);
void register_statistics_moments(FamilyTable& t);
void register_statistics_distribution(FamilyTable& t);
void register_derivatives(FamilyTable& t);
void register_microstructure_book(FamilyTable& t);
void register_microstructure_trades(FamilyTable& t);
void register_breadth(FamilyTable& t);
void register_pair_comovement(FamilyTable& t);
void register_pair_tests(FamilyTable& t);
void register_pair_spread(FamilyTable& t);
void register_risk_reward(FamilyTable& t);
void register_risk_drawdown(FamilyTable& t);
void register_risk_trades(FamilyTable& t);
void register_risk_tail(FamilyTable& t);
void register_trend_directional(FamilyTable& t);
void register_trend_ranges(FamilyTable& t);
void register_trend_averages(FamilyTable& t);
void register_range_oscillators_stochastic(FamilyTable& t);
void register_range_oscillators_pressure(FamilyTable& t);
void register_candles_single(FamilyTable& t);
void register_candles_two(FamilyTable& t);
void register_candles_three(FamilyTable& t);
void register_candles_multi(FamilyTable& t);
void register_volume_lines(FamilyTable& t);
void register_volume_flow(FamilyTable& t);
void register_trailing_stops_sar(FamilyTable& t);
void register_trailing_stops_atr(FamilyTable& t);
void register_trailing_stops_channel(FamilyTable& t);
void register_cycles_filters(FamilyTable& t);
void register_cycles_oscillators(FamilyTable& t);
void register_cycles_hilbert(FamilyTable& t);
void register_transforms_prices(FamilyTable& t);
void register_transforms_labels(FamilyTable& t);
void register_transforms_calendar(FamilyTable& t);
void register_sequential_countdown(FamilyTable& t);
void register_sequential_levels(FamilyTable& t);
void register_sequential_oscillators(FamilyTable& t);
void register_sequential_signals(FamilyTable& t);
// The three market-profile functions are defined in market_profile_sessions.cc,
// market_profile_histograms.cc and market_profile_levels.cc. The last two build their price
// histograms with the shared code in market_profile_common.h.
void register_market_profile_sessions(FamilyTable& t);
void register_market_profile_histograms(FamilyTable& t);
void register_market_profile_levels(FamilyTable& t);
void register_chart_pivots(FamilyTable& t);
void register_chart_swings(FamilyTable& t);
void register_chart_fibonacci(FamilyTable& t);
void register_chart_windows(FamilyTable& t);

}  // namespace ostrel
