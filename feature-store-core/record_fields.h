#pragma once
// The member names of the market data records, in declaration order (the order of their array
// form). Shared by the general decoders and the bulk scanner, which must read the same records.

#include <string_view>

namespace ostrel::store::fields {

inline constexpr std::string_view kCandle[] = {"ts", "open", "high", "low", "close", "volume"};
inline constexpr std::string_view kLevel[] = {"price", "size"};
inline constexpr std::string_view kBook[] = {"bids", "asks"};
inline constexpr std::string_view kTrade[] = {"price", "size", "side", "timestamp"};
inline constexpr std::string_view kSides[] = {"buy", "sell"};
inline constexpr std::string_view kDeriv[] = {
    "funding_rate",      "mark_price",       "index_price",       "futures_price",
    "open_interest",     "long_size",        "short_size",        "taker_buy_volume",
    "taker_sell_volume", "long_liquidation", "short_liquidation", "timestamp"};
inline constexpr std::string_view kMember[] = {"change", "volume", "new_high", "new_low"};
inline constexpr std::string_view kSection[] = {"members", "timestamp"};
inline constexpr std::string_view kStepFeeds[] = {"reference", "deriv", "orderbook", "trades",
                                                  "cross_section"};
inline constexpr std::string_view kSeries[] = {"candles", "reference", "derivs",
                                               "books",   "trades",    "sections"};

}  // namespace ostrel::store::fields
