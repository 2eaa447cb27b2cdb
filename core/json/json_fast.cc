#include "core/json/json_fast.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <simdjson.h>

#include "core/json/fast_view.h"
#include "core/json/field_reading.h"

namespace tidedesk {

// A parsed document and the values it has handed out as FastValue handles, by index. Records are
// read inside this file without handles; only the few values that other code visits (an
// envelope's members, say) get one.
struct FastDocument {
  simdjson::dom::parser parser;
  std::vector<simdjson::dom::element> handed;
  bool in_use = false;  // A visit of this document is running (a nested parse takes another).
};

struct FastValueAccess {
  static simdjson::dom::element element(FastValue value) {
    return value.document_->handed[value.index_];
  }
  static FastDocument* document(FastValue value) { return value.document_; }
  static FastValue make(FastDocument* document, std::uint32_t index) {
    return FastValue(document, index);
  }
};

namespace {

using json = nlohmann::json;

// Documents up to this size are parsed by one parser per thread, kept for the next text; a
// larger one gets a parser of its own, released with it, so that one huge frame does not pin
// its memory for the life of the thread.
constexpr std::size_t kKeptParserBytes = 256 << 10;

// The most handles one document gives out. Nothing that reads records needs more than a few; a
// visitor that walks further is refused, and its caller falls back to the general reader, so that
// the handles never take more memory than a bounded amount whatever the text.
constexpr std::size_t kMaxHandedValues = 4096;

simdjson::dom::element el(FastValue value) { return FastValueAccess::element(value); }

std::optional<FastValue> hand_out(FastDocument* document, simdjson::dom::element e) {
  if (document->handed.size() >= kMaxHandedValues)
    return std::nullopt;
  document->handed.push_back(e);
  return FastValueAccess::make(document, static_cast<std::uint32_t>(document->handed.size() - 1));
}

}  // namespace

namespace detail {

bool with_fast_document(std::string_view text, std::size_t readable_after, std::size_t max_depth,
                        void* context, FastVisit visit) {
  thread_local FastDocument kept;
  std::unique_ptr<FastDocument> own;
  FastDocument* document = &kept;
  if (kept.in_use || text.size() > kKeptParserBytes) {
    own = std::make_unique<FastDocument>();
    document = own.get();
  }
  simdjson::dom::parser& parser = document->parser;
  if (parser.max_depth() != max_depth || parser.capacity() < text.size()) {
    if (parser.allocate(std::max(text.size(), parser.capacity()), max_depth))
      return false;
  }
  simdjson::dom::element root;
  static_assert(kFastReadSlack >= simdjson::SIMDJSON_PADDING);
  const bool copy = readable_after < kFastReadSlack;
  if (parser.parse(text.data(), text.size(), copy).get(root))
    return false;
  struct Visiting {
    FastDocument* document;
    ~Visiting() {
      document->in_use = false;
      document->handed.clear();
    }
  } visiting{document};
  document->in_use = true;
  return visit(context, *hand_out(document, root));
}

bool for_each_fast_element(FastValue array, void* context, FastElementVisit visit) {
  simdjson::dom::array elements;
  if (el(array).get_array().get(elements))
    return false;
  for (simdjson::dom::element element : elements) {
    const std::optional<FastValue> handle = hand_out(FastValueAccess::document(array), element);
    if (!handle || !visit(context, *handle))
      return false;
  }
  return true;
}

bool for_each_fast_member(FastValue object, void* context, FastMemberVisit visit) {
  simdjson::dom::object members;
  if (el(object).get_object().get(members))
    return false;
  for (simdjson::dom::key_value_pair member : members) {
    const std::optional<FastValue> handle =
        hand_out(FastValueAccess::document(object), member.value);
    if (!handle || !visit(context, member.key, *handle))
      return false;
  }
  return true;
}

}  // namespace detail

bool fast_is_null(FastValue value) { return el(value).is_null(); }
bool fast_is_array(FastValue value) { return el(value).is_array(); }
bool fast_is_object(FastValue value) { return el(value).is_object(); }

std::size_t fast_array_size(FastValue value) {
  simdjson::dom::array elements;
  if (el(value).get_array().get(elements))
    return 0;
  return elements.size();
}

std::optional<std::string_view> fast_string(FastValue value) {
  std::string_view text;
  if (el(value).get_string().get(text))
    return std::nullopt;
  return text;
}

json fast_to_json(FastValue value) { return fast_element_to_json(el(value)); }

bool read_record_fast(FastValue value, const RecordSchema& schema, void* record) {
  return !field_reading::read_record(FastView(el(value)), schema, record);
}

bool read_record_list_fast(FastValue value, const RecordSchema& schema, const RecordOps& ops,
                           void* list) {
  return !field_reading::read_list(FastView(el(value)), schema, ops, list);
}

}  // namespace tidedesk
