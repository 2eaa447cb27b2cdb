/*
 * Checks InstrumentList against a plain vector model whose put and find are linear searches that
 * spell out the same rules. A seeded random run applies each put to both and then compares the
 * whole list and every id lookup, including which place a lookup lands on. A second test checks
 * that a copy keeps its own lookups, and that a moved-from list is empty yet still takes puts.
 */
#include "core/trading/instrument_list.h"

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

using Text = std::optional<std::string>;

// Only id and symbol are set; every other field keeps its default, so two results are equal
// exactly when their ids and symbols are.
Instrument instrument(Text id, Text symbol) {
  Instrument i;
  i.id = std::move(id);
  i.symbol = std::move(symbol);
  return i;
}

// The rules written as plain searches over the list.
void put_by_search(std::vector<Instrument>& list, Instrument incoming) {
  // The optionals are compared with ==, so an absent symbol matches only another absent one, as in
  // put(). The first match is overwritten whole, id included.
  for (Instrument& known : list) {
    if (known.symbol == incoming.symbol) {
      known = std::move(incoming);
      return;
    }
  }
  list.push_back(std::move(incoming));
}

// Comparing an optional with a string is false when the optional is empty, so an instrument with
// an absent id is never found, not even for "".
const Instrument* find_by_search(const std::vector<Instrument>& list, const std::string& id) {
  for (const Instrument& known : list) {
    if (known.id == id)
      return &known;
  }
  return nullptr;
}

// Puts drawn from a few ids and symbols (absent ones included), so that replacements move ids
// away from and onto the first place that holds them.
TEST(InstrumentListTest, LookupsAgreeWithSearchingTheList) {
  const Text ids[] = {"1", "2", "3", "10", std::nullopt};
  const Text symbols[] = {"A", "B", "C", "D", "E", "EURUSD", std::nullopt};
  // "4" and "" are never put, so their lookups must always come back null.
  const std::string wanted[] = {"1", "2", "3", "10", "4", ""};
  std::mt19937 draw(7);
  for (int round = 0; round < 20; ++round) {
    InstrumentList list;
    std::vector<Instrument> plain;
    for (int step = 0; step < 100; ++step) {
      SCOPED_TRACE(testing::Message() << "round " << round << " step " << step);
      Instrument incoming =
          instrument(ids[draw() % std::size(ids)], symbols[draw() % std::size(symbols)]);
      // Each put gets a distinct precision, so a replacement changes the stored instrument even
      // when id and symbol repeat, and the items() comparison notices a wrong slot.
      incoming.precision = step;
      put_by_search(plain, incoming);
      list.put(std::move(incoming));
      ASSERT_EQ(list.items(), plain);
      for (const std::string& id : wanted) {
        const Instrument* expected = find_by_search(plain, id);
        const Instrument* found = list.find_id(id);
        ASSERT_EQ(found == nullptr, expected == nullptr) << id;
        if (found) {
          // Comparing offsets into each vector checks that find_id returns the first place holding
          // the id, not merely some instrument with that id.
          EXPECT_EQ(found - list.items().data(), expected - plain.data()) << id;
        }
      }
    }
  }
}

TEST(InstrumentListTest, CopiesKeepLookupsAndMovedFromIsEmpty) {
  InstrumentList list;
  list.put(instrument("1", "A"));
  list.put(instrument("2", std::nullopt));
  InstrumentList copy = list;
  // Symbol "A" replaces the first instrument in the copy only, so id "1" must leave the copy's
  // lookup and stay in the original's.
  copy.put(instrument("3", "A"));
  ASSERT_NE(list.find_id("1"), nullptr);
  EXPECT_EQ(list.find_id("1")->symbol, "A");
  EXPECT_EQ(copy.find_id("1"), nullptr);
  EXPECT_EQ(copy.find_id("3")->symbol, "A");

  InstrumentList moved = std::move(copy);
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.find_id("3"), nullptr);
  // The emptied list must still accept puts and rebuild its lookups from nothing.
  copy.put(instrument("4", std::nullopt));
  EXPECT_EQ(copy.items(), (std::vector<Instrument>{instrument("4", std::nullopt)}));
  // Move assignment replaces both the items and the lookups, so id "1" from the earlier contents
  // is no longer found.
  moved = std::move(copy);
  EXPECT_EQ(moved.find_id("4")->id, "4");
  EXPECT_EQ(moved.find_id("1"), nullptr);
}

}  // namespace
}  // namespace tidedesk
