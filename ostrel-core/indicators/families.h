#pragma once
// Each implemented family registers its names here; registry.cc lists the families in one place.

#include "../registry.h"

namespace ostrel {

void register_moving_averages(FamilyTable& t);
void register_momentum(FamilyTable& t);
void register_momentum_averages(FamilyTable& t);
void register_volatility(FamilyTable& t);
void register_bands(FamilyTable& t);
void register_statistics(FamilyTable& t);
void register_derivatives(FamilyTable& t);
void register_microstructure(FamilyTable& t);
void register_breadth(FamilyTable& t);
void register_sequential_countdown(FamilyTable& t);
void register_sequential_levels(FamilyTable& t);
void register_sequential_oscillators(FamilyTable& t);
void register_sequential_signals(FamilyTable& t);

}  // namespace ostrel
