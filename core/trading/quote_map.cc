/*
 * Keeps the quotes in a vector in arrival order and finds them through an open-addressed table
 * that uses linear probing. Each slot holds a quote's index plus one and a 32-bit tag taken from
 * the symbol's hash. insert grows the table before probing, so at most half the slots are ever
 * taken. That is what lets probe stop at a free slot. Quotes are only appended, never removed, so
 * the indices stored in slots stay valid across growth.
 */
#include "core/trading/quote_map.h"

#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

namespace tidedesk {
namespace {

std::size_t hash_of(std::string_view symbol) { return std::hash<std::string_view>{}(symbol); }

// The upper half of a 64-bit hash spares most text comparisons. Where size_t is 32 bits the tag is
// always 0, and the text comparison alone decides.
std::uint32_t tag_of(std::size_t hash) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
}

}  // namespace

// Clearing the source after the move leaves it truly empty. Its empty slots_ then makes find
// return null without probing.
QuoteMap::QuoteMap(QuoteMap&& other) noexcept
    : quotes_(std::move(other.quotes_)), slots_(std::move(other.slots_)) {
  other.quotes_.clear();
  other.slots_.clear();
}

QuoteMap& QuoteMap::operator=(QuoteMap&& other) noexcept {
  // Without this check, a self-move would clear the map's own contents.
  if (this != &other) {
    quotes_ = std::move(other.quotes_);
    slots_ = std::move(other.slots_);
    other.quotes_.clear();
    other.slots_.clear();
  }
  return *this;
}

inline std::size_t QuoteMap::probe(std::string_view symbol, std::size_t hash) const {
  // The table size is a power of two, so masking gives the start slot. For example, 16 slots give
  // a mask of 15, and a hash of 37 starts at slot 5.
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = tag_of(hash);
  // At most half of the places are taken, so the walk meets a free one.
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.place == 0)
      return at;
    // Tags can collide, so a matching tag still needs the full comparison of length and bytes.
    // That comparison keeps "EURUS" from matching "EURUSD".
    if (slot.tag == tag) {
      const std::string& kept = quotes_[slot.place - 1].symbol;
      if (kept.size() == symbol.size() && std::memcmp(kept.data(), symbol.data(), kept.size()) == 0)
        return at;
    }
  }
}

const Quote* QuoteMap::find(std::string_view symbol) const {
  // A default or moved-from map has no table, and probe needs at least one slot to form its mask.
  if (slots_.empty())
    return nullptr;
  const Slot& slot = slots_[probe(symbol, hash_of(symbol))];
  return slot.place == 0 ? nullptr : &quotes_[slot.place - 1];
}

Quote* QuoteMap::find(std::string_view symbol) {
  // The non-const overload reuses the const search. *this is non-const here, so dropping const
  // from the result is allowed.
  return const_cast<Quote*>(std::as_const(*this).find(symbol));
}

const Quote& QuoteMap::at(std::string_view symbol) const {
  const Quote* quote = find(symbol);
  if (quote == nullptr)
    throw std::out_of_range("QuoteMap::at: no quote for this symbol");
  return *quote;
}

Quote& QuoteMap::insert(Quote&& quote) {
  // Counts the quote that may be added. With 16 slots, the 8th quote gives 2*8=16, which does not
  // grow the table, while the 9th gives 18>16 and doubles it to 32. On an empty map, 2>0 creates
  // the first 16 slots.
  if (2 * (quotes_.size() + 1) > slots_.size())
    grow();
  const std::size_t hash = hash_of(quote.symbol);
  Slot& slot = slots_[probe(quote.symbol, hash)];
  // The symbol is already kept, so the incoming quote is dropped and the first one is returned
  // unchanged.
  if (slot.place != 0)
    return quotes_[slot.place - 1];
  quotes_.push_back(std::move(quote));
  // The size after push_back is the new index plus one, so place 0 still means a free slot.
  slot = Slot{static_cast<std::uint32_t>(quotes_.size()), tag_of(hash)};
  return quotes_.back();
}

void QuoteMap::grow() {
  // A new all-free table replaces the old one: 16 slots the first time, double the size after
  // that. Every taken slot is then placed again.
  std::vector<Slot> old =
      std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 16 : 2 * slots_.size()));
  for (const Slot& slot : old) {
    if (slot.place == 0)
      continue;
    const std::string& symbol = quotes_[slot.place - 1].symbol;
    // Only the tag is stored, not the full hash, so the hash is computed again. The symbols are
    // distinct, so probe always ends on a free slot, and the old slot, tag included, is copied
    // there.
    slots_[probe(symbol, hash_of(symbol))] = slot;
  }
}

bool QuoteMap::operator==(const QuoteMap& other) const {
  // Symbols are unique within each map. So equal sizes, plus finding an equal quote in other for
  // each of ours, mean the two maps keep the same quotes in any order.
  if (size() != other.size())
    return false;
  for (const Quote& quote : quotes_) {
    const Quote* same = other.find(quote.symbol);
    if (same == nullptr || !(*same == quote))
      return false;
  }
  return true;
}

}  // namespace tidedesk
