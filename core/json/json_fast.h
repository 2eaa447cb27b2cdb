#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record_fields.h"

namespace tidedesk {

// The fast reader: JSON text parsed into a read-only document that records are read from
// directly, without building generic values. It takes exactly the texts the general reader takes
// or fewer: whatever it refuses (a text it cannot parse, numbers beyond the 64-bit integers,
// nesting beyond the limit) and every reading failure is left to the general reader, which then
// gives the result and the error text. So a fast read either gives what the general one gives, or
// reports that it cannot, and the caller falls back to the general reader.
//
// Use it where the same kind of text comes in great numbers and most of it is valid (the push
// stream); use the general reader (core/json/json_reader.h) everywhere else, and always for the
// error a user sees. Records are read by the same field tables either way
// (core/json/record_fields.h).

struct FastDocument;

// One value of a fast document: a small handle, passed by value, to a value that the document
// holds. It is valid only inside the visit of with_fast_document that gave it.
class FastValue {
 public:
  FastValue() = default;

 private:
  friend struct FastValueAccess;
  FastValue(FastDocument* document, std::uint32_t index) : document_(document), index_(index) {}

  FastDocument* document_ = nullptr;
  std::uint32_t index_ = 0;
};

// The bytes past the end of a text that the fast reader may read, and never uses, when a caller
// says they are there: they spare it a copy of the text, as its parser reads in blocks. A caller
// that keeps texts in its own buffers leaves this much room after them.
inline constexpr std::size_t kFastReadSlack = 64;

namespace detail {
using FastVisit = bool (*)(void* context, FastValue root);
using FastElementVisit = bool (*)(void* context, FastValue element);
using FastMemberVisit = bool (*)(void* context, std::string_view key, FastValue value);
bool with_fast_document(std::string_view text, std::size_t readable_after, std::size_t max_depth,
                        void* context, FastVisit visit);
bool for_each_fast_element(FastValue array, void* context, FastElementVisit visit);
bool for_each_fast_member(FastValue object, void* context, FastMemberVisit visit);
}  // namespace detail

// Parses `text` (nesting at most `max_depth` levels) and returns visit(root): false when the text
// is not taken. The document and its values live until visit returns. Safe on any thread, and a
// visit may parse another document. `readable_after`: how many bytes of the caller's buffer
// follow the text (read in place from kFastReadSlack on, otherwise copied first).
template <class Visit>
bool with_fast_document(std::string_view text, std::size_t readable_after, std::size_t max_depth,
                        Visit&& visit) {
  return detail::with_fast_document(
      text, readable_after, max_depth, &visit, [](void* c, FastValue root) {
        return (*static_cast<std::remove_reference_t<Visit>*>(c))(root);
      });
}

// Calls visit(element) for each element in order, while it returns true; false when the value is
// no array or a visit returned false.
template <class Visit>
bool for_each_fast_element(FastValue array, Visit&& visit) {
  return detail::for_each_fast_element(array, &visit, [](void* c, FastValue element) {
    return (*static_cast<std::remove_reference_t<Visit>*>(c))(element);
  });
}

// Calls visit(key, value) for each member in text order (repeated keys included), while it
// returns true; false when the value is no object or a visit returned false.
template <class Visit>
bool for_each_fast_member(FastValue object, Visit&& visit) {
  return detail::for_each_fast_member(
      object, &visit, [](void* c, std::string_view key, FastValue value) {
        return (*static_cast<std::remove_reference_t<Visit>*>(c))(key, value);
      });
}

bool fast_is_null(FastValue value);
bool fast_is_array(FastValue value);
bool fast_is_object(FastValue value);
std::size_t fast_array_size(FastValue value);

// The text of a string; absent for any other value. It lives as long as the document.
std::optional<std::string_view> fast_string(FastValue value);

// The generic value the general reader would have made of the same text: the last of repeated
// keys, members in byte-wise key order, non-negative integers unsigned.
nlohmann::json fast_to_json(FastValue value);

// Records by their field tables (core/json/record_fields.h), as read_record_fields and
// read_record_list read them: false on any failure, and for a known key given twice (the general
// reader then decides, keeping the last).
bool read_record_fast(FastValue value, const RecordSchema& schema, void* record);
bool read_record_list_fast(FastValue value, const RecordSchema& schema, const RecordOps& ops,
                           void* list);

template <class R>
bool read_record_fast(FastValue value, R& out) {
  return read_record_fast(value, record_schema<R>(), &out);
}
template <class R>
bool read_records_fast(FastValue value, std::vector<R>& out) {
  return read_record_list_fast(value, record_schema<R>(), detail::kRecordOps<R>, &out);
}

}  // namespace tidedesk
