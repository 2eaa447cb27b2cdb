/*
 * Checks QuoteMap against an std::unordered_map model whose emplace also keeps the first value for
 * a key. A list of arrival order is kept alongside to check iteration. Random inserts check the
 * reference returned, the size, the iteration order, find and at. A second test checks equality
 * regardless of order and the state left after a move.
 */
#include "core/trading/quote_map.h"

#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

Quote quote(std::string symbol, double bid) {
  Quote q;
  q.symbol = std::move(symbol);
  q.bid = bid;
  return q;
}

// Enough symbols to grow the table several times, with repeats, empty and long symbols and
// symbols that differ only in their last byte.
TEST(QuoteMapTest, KeepsTheFirstQuoteOfEachSymbolInArrivalOrder) {
  std::vector<std::string> symbols = {"", "EURUSD", "EURUSE", std::string(300, 'S')};
  for (int i = 0; i < 1000; ++i)
    symbols.push_back("SYM" + std::to_string(i));
  std::mt19937 draw(11);
  QuoteMap map;
  std::unordered_map<std::string, Quote> plain;
  std::vector<std::string> order;
  for (int step = 0; step < 5000; ++step) {
    const std::string& symbol = symbols[draw() % symbols.size()];
    // The bid is set to the step, so a later quote for the same symbol differs from the first one.
    // The kept quote must therefore be the first.
    const Quote incoming = quote(symbol, step);
    // insert takes an rvalue, so a copy is passed and incoming stays whole for the model.
    const Quote& kept = map.insert(Quote(incoming));
    // emplace reports true only on a symbol's first arrival, which is when the map appends it to
    // its iteration order.
    if (plain.emplace(symbol, incoming).second)
      order.push_back(symbol);
    ASSERT_EQ(kept, plain.at(symbol)) << step;
  }
  ASSERT_EQ(map.size(), plain.size());
  std::vector<std::string> iterated;
  for (const Quote& q : map)
    iterated.push_back(q.symbol);
  EXPECT_EQ(iterated, order);
  for (const std::string& symbol : symbols) {
    const auto found = plain.find(symbol);
    const Quote* got = map.find(symbol);
    ASSERT_EQ(got == nullptr, found == plain.end()) << symbol;
    if (got != nullptr) {
      EXPECT_EQ(*got, found->second);
      EXPECT_EQ(&map.at(symbol), got);
    }
  }
  // A prefix of a kept symbol must not be found, because probe compares lengths.
  EXPECT_EQ(map.find("EURUS"), nullptr);
  EXPECT_THROW((void)map.at("NOT THERE"), std::out_of_range);
}

TEST(QuoteMapTest, EqualityIgnoresOrderAndMovedFromIsEmpty) {
  QuoteMap ab;
  ab.insert(quote("A", 1));
  ab.insert(quote("B", 2));
  QuoteMap ba;
  ba.insert(quote("B", 2));
  ba.insert(quote("A", 1));
  EXPECT_EQ(ab, ba);
  // The non-const find gives write access, so changing a bid breaks equality even though the
  // symbols match.
  ba.find("A")->bid = 3;
  EXPECT_NE(ab, ba);
  QuoteMap a;
  a.insert(quote("A", 1));
  // Maps of different sizes are unequal before any quote is compared.
  EXPECT_NE(ab, a);

  QuoteMap copy = ab;
  QuoteMap moved = std::move(ab);
  EXPECT_EQ(moved, copy);
  EXPECT_TRUE(ab.empty());
  EXPECT_EQ(ab.find("A"), nullptr);
  // The moved-from map has no slots, so this insert grows a new table from nothing.
  ab.insert(quote("C", 4));
  EXPECT_EQ(ab.at("C").bid, 4);
  moved = std::move(ab);
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved.find("A"), nullptr);
  EXPECT_TRUE(ab.empty());
}

}  // namespace
}  // namespace tidedesk
