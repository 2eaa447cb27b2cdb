#pragma once

// The field visitors behind every message layout. Each layout is written once, as a function
// template over a visitor: FieldOut writes the fields of a value, FieldIn reads them into it.
// Branches on fields already visited (counts, order types) therefore behave the same way in
// both directions. Used by the layout files of each message family; not part of the client's
// interface.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/ibkr/tws/codec.h"

namespace tidedesk::ibkr::tws {

class FieldOut {
 public:
  static constexpr bool kReading = false;

  void text(std::string& v) { w_.text(v); }
  void integer(int32_t& v) { w_.integer(v); }
  void int_max(int32_t& v) { w_.int_max(v); }
  void long_integer(int64_t& v) { w_.integer(v); }
  void boolean(bool& v) { w_.boolean(v); }
  void number(double& v) { w_.number(v); }
  void number_max(double& v) { w_.number_max(v); }
  // A field this code does not keep: written as `value`, skipped when reading.
  void filler(std::string_view value) { w_.text(value); }
  void fillers(int count, std::string_view value = "") {
    for (int i = 0; i < count; ++i)
      w_.text(value);
  }
  template <class T, class Each>
  void list(std::vector<T>& items, Each each) {
    auto n = static_cast<int32_t>(items.size());
    w_.integer(n);
    for (auto& item : items)
      each(item);
  }
  // A count of groups this code does not keep: written as 0, each read group is skipped.
  void skipped_groups(int fields_per_group) { (void)fields_per_group, w_.integer(0); }

  std::string body() const { return w_.body(); }
  bool ok() const { return true; }

 private:
  FieldWriter w_;
};

class FieldIn {
 public:
  static constexpr bool kReading = true;

  explicit FieldIn(std::string_view body) : r_(body) {}

  void text(std::string& v) {
    // Most text fields are empty; clearing costs no copy.
    std::string_view f = r_.view();
    if (f.empty()) {
      v.clear();
    } else {
      v.assign(f);
    }
  }
  void integer(int32_t& v) { v = r_.integer(); }
  void int_max(int32_t& v) { v = r_.int_max(); }
  void long_integer(int64_t& v) { v = r_.long_integer(); }
  void boolean(bool& v) { v = r_.boolean(); }
  void number(double& v) { v = r_.number(); }
  void number_max(double& v) { v = r_.number_max(); }
  void filler(std::string_view) { r_.skip(); }
  void fillers(int count, std::string_view = "") { r_.skip(count); }
  // More items than any list of TWS holds; a larger count is refused before anything is
  // allocated, since even a count that the fields left allow would take far more memory as
  // records than the message takes as bytes.
  static constexpr int32_t kMaxListItems = 65536;

  template <class T, class Each>
  void list(std::vector<T>& items, Each each) {
    int32_t n = checked_count();
    if (n > kMaxListItems) {
      r_.fail(fmt::format("implausible count {}", n));
      n = 0;
    }
    items.assign(static_cast<std::size_t>(n), T{});
    for (auto& item : items) {
      if (!r_.ok())
        break;
      each(item);
    }
  }
  void skipped_groups(int fields_per_group) {
    int32_t n = checked_count();
    r_.skip(n * fields_per_group);
  }

  FieldReader& reader() { return r_; }
  bool ok() const { return r_.ok(); }

 private:
  // A count can never exceed the fields left, which also keeps a hostile count from allocating.
  int32_t checked_count() {
    int32_t n = r_.integer();
    if (n < 0 || static_cast<std::size_t>(n) > r_.remaining_fields()) {
      if (n != 0)
        r_.fail(fmt::format("implausible count {}", n));
      return 0;
    }
    return n;
  }

  FieldReader r_;
};

// A field that only carries the message's own version: written as `version`, skipped on read.
template <class IO>
void version_field(IO& io, std::string_view version) {
  io.filler(version);
}

// Instantiates both directions of the layout of message M (see TIDEDESK_TWS_DECLARE_LAYOUT).
#define TIDEDESK_TWS_INSTANTIATE_LAYOUT(M) \
  template void layout(FieldIn&, M&, int); \
  template void layout(FieldOut&, M&, int);

}  // namespace tidedesk::ibkr::tws
