#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/trading/records.h"

namespace tidedesk {

// The latest quote of each symbol, as the account state keeps them: at most one per symbol, found
// by its symbol text without building a key. Iterates in the order the symbols first arrived.
// Copies are deep; a moved-from map is empty. Equality compares the quotes kept, whatever their
// order.
class QuoteMap {
 public:
  using const_iterator = std::vector<Quote>::const_iterator;

  QuoteMap() = default;
  QuoteMap(const QuoteMap&) = default;
  QuoteMap& operator=(const QuoteMap&) = default;
  QuoteMap(QuoteMap&& other) noexcept;
  QuoteMap& operator=(QuoteMap&& other) noexcept;

  // The quote kept for `symbol`; null when there is none.
  const Quote* find(std::string_view symbol) const;
  Quote* find(std::string_view symbol);

  // The quote kept for `symbol`. Throws std::out_of_range when there is none.
  const Quote& at(std::string_view symbol) const;

  // Keeps `quote` under its symbol when none is kept for it yet, and returns the one kept (the
  // earlier one, unchanged, when there was one).
  Quote& insert(Quote&& quote);

  std::size_t size() const { return quotes_.size(); }
  bool empty() const { return quotes_.empty(); }
  const_iterator begin() const { return quotes_.begin(); }
  const_iterator end() const { return quotes_.end(); }

  bool operator==(const QuoteMap& other) const;

 private:
  // One place of the open-addressed table: the quote's place in quotes_ plus one (0 for a free
  // place) and the upper bits of its symbol's hash, which spare most text comparisons.
  struct Slot {
    std::uint32_t place = 0;
    std::uint32_t tag = 0;
  };

  // The table place where `symbol` is kept or, when it is not, the free place that ends its probe
  // sequence. The table must not be empty.
  std::size_t probe(std::string_view symbol, std::size_t hash) const;
  void grow();

  std::vector<Quote> quotes_;
  std::vector<Slot> slots_;  // A power of two in size, at most half of it taken.
};

}  // namespace tidedesk
