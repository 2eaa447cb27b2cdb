#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/trading/records.h"

namespace tidedesk {

// The instruments an account state knows, in list order, with where to find one by symbol and by
// id kept alongside. The list changes only through put(), so the lookups always agree with it.
// Copies copy the lookups with the list; a moved-from list is empty. Equality compares the lists.
class InstrumentList {
 public:
  using const_iterator = std::vector<Instrument>::const_iterator;

  InstrumentList() = default;
  InstrumentList(const InstrumentList&) = default;
  InstrumentList& operator=(const InstrumentList&) = default;
  InstrumentList(InstrumentList&& other) noexcept;
  InstrumentList& operator=(InstrumentList&& other) noexcept;

  // Replaces the first instrument whose symbol equals the instrument's (an absent symbol equals an
  // absent one) or, when there is none, appends it. So no two instruments share a symbol.
  void put(Instrument instrument);

  // The first instrument in list order whose id is `id`; null when none has it.
  const Instrument* find_id(std::string_view id) const;

  const std::vector<Instrument>& items() const { return items_; }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Instrument& operator[](std::size_t i) const { return items_[i]; }

  bool operator==(const InstrumentList& other) const { return items_ == other.items_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  // A place in the list for each text.
  using Places = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;
  static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

  // Brings the id lookup up to date after the instrument at `at` changed its id from `old_id`.
  void replaced_id(std::size_t at, const std::optional<std::string>& old_id);

  std::vector<Instrument> items_;
  Places by_symbol_;
  std::size_t without_symbol_ = kNowhere;  // The place of the instrument without a symbol.
  Places by_id_;                           // The first place of each id.
};

}  // namespace tidedesk
