#pragma once

#include <cstddef>

namespace tidedesk {

// A bound on the records that the field-table readers make on one thread over several reads, such
// as every message of one push frame: each list counts its elements and each text map its
// members, nested ones included. While no budget is open the readers count nothing.
//
// Open one with RecordBudget on the stack of the thread that reads; budgets do not nest. A list
// that would take more than is left fails its reading (an error that names the bound), and the
// budget then stays exceeded, so the caller can tell that failure from any other.
class RecordBudget {
 public:
  explicit RecordBudget(std::size_t records);
  ~RecordBudget();
  RecordBudget(const RecordBudget&) = delete;
  RecordBudget& operator=(const RecordBudget&) = delete;

  std::size_t left() const;
  // Puts back what a reading took that is read again (the fast reader's attempt before the
  // general one).
  void reset_left(std::size_t records);
  bool exceeded() const;
};

namespace record_budget_detail {

struct Open {
  bool open = false;
  bool exceeded = false;
  std::size_t limit = 0;
  std::size_t left = 0;
};

inline thread_local Open current;

}  // namespace record_budget_detail

// Takes `records` from this thread's open budget: false (and the budget exceeded) when fewer are
// left; true when no budget is open.
inline bool take_records(std::size_t records) {
  record_budget_detail::Open& b = record_budget_detail::current;
  if (!b.open)
    return true;
  if (records > b.left) {
    b.exceeded = true;
    return false;
  }
  b.left -= records;
  return true;
}

// The bound of this thread's open budget (for its error text).
inline std::size_t record_budget_limit() { return record_budget_detail::current.limit; }

inline RecordBudget::RecordBudget(std::size_t records) {
  record_budget_detail::current = {true, false, records, records};
}
inline RecordBudget::~RecordBudget() { record_budget_detail::current = {}; }
inline std::size_t RecordBudget::left() const { return record_budget_detail::current.left; }
inline void RecordBudget::reset_left(std::size_t records) {
  record_budget_detail::current.left = records;
}
inline bool RecordBudget::exceeded() const { return record_budget_detail::current.exceeded; }

}  // namespace tidedesk
