/*
 * Keeps instruments in insertion order with three indexes: by symbol, one slot for the instrument
 * without a symbol, and by id to the first item carrying that id. put replaces in place the item
 * with the same symbol, or the symbol-less one, and otherwise appends. When a replacement changes
 * an item's id, replaced_id repairs the id index. A move leaves the source empty, with no
 * symbol-less slot.
 */
#include "core/trading/instrument_list.h"

#include <utility>

namespace tidedesk {

// The source is cleared and its slot reset, so it holds no indexes into items it no longer has.
InstrumentList::InstrumentList(InstrumentList&& other) noexcept
    : items_(std::move(other.items_)),
      by_symbol_(std::move(other.by_symbol_)),
      without_symbol_(std::exchange(other.without_symbol_, kNowhere)),
      by_id_(std::move(other.by_id_)) {
  other.items_.clear();
  other.by_symbol_.clear();
  other.by_id_.clear();
}

InstrumentList& InstrumentList::operator=(InstrumentList&& other) noexcept {
  // Without this guard, clearing `other` would empty this list.
  if (this != &other) {
    items_ = std::move(other.items_);
    by_symbol_ = std::move(other.by_symbol_);
    without_symbol_ = std::exchange(other.without_symbol_, kNowhere);
    by_id_ = std::move(other.by_id_);
    other.items_.clear();
    other.by_symbol_.clear();
    other.by_id_.clear();
  }
  return *this;
}

void InstrumentList::put(Instrument instrument) {
  std::size_t at = kNowhere;
  // All symbol-less instruments share one slot, so a second one replaces the first.
  if (!instrument.symbol) {
    at = without_symbol_;
  } else if (auto found = by_symbol_.find(*instrument.symbol); found != by_symbol_.end()) {
    at = found->second;
  }
  if (at != kNowhere) {
    // The old id is kept so the id index can be repaired once the item is overwritten.
    const std::optional<std::string> old_id = std::move(items_[at].id);
    items_[at] = std::move(instrument);
    replaced_id(at, old_id);
    return;
  }
  at = items_.size();
  items_.push_back(std::move(instrument));
  const Instrument& added = items_.back();
  if (added.symbol)
    by_symbol_.emplace(*added.symbol, at);
  else
    without_symbol_ = at;
  // Every place already taken comes before this one.
  if (added.id)
    by_id_.try_emplace(*added.id, at);
}

// The pointer goes into items_, so a later put can overwrite or move what it points to.
const Instrument* InstrumentList::find_id(std::string_view id) const {
  const auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : &items_[found->second];
}

void InstrumentList::replaced_id(std::size_t at, const std::optional<std::string>& old_id) {
  const std::optional<std::string>& new_id = items_[at].id;
  if (old_id == new_id)
    return;
  if (old_id) {
    const auto found = by_id_.find(*old_id);
    // Only when this slot was the first holder; otherwise the index points at an earlier one and
    // stays.
    if (found != by_id_.end() && found->second == at) {
      // The old id now first stands further on, if anywhere.
      std::size_t next = at + 1;
      // Example: id "X" at 2 and 5, index X at 2; item 2 now has "Y", so X moves to 5 and Y is
      // added at 2.
      while (next < items_.size() && items_[next].id != old_id)
        ++next;
      if (next < items_.size())
        found->second = next;
      else
        by_id_.erase(found);
    }
  }
  if (new_id) {
    auto [place, added] = by_id_.try_emplace(*new_id, at);
    // An id already indexed at a later slot now first stands here.
    if (!added && place->second > at)
      place->second = at;
  }
}

}  // namespace tidedesk
