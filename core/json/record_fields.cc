/*
 * Public readers that pass record, list and single-value reading straight on to field_reading.
 */
#include "core/json/record_fields.h"

#include "core/json/field_reading.h"

namespace tidedesk {

ReadFailure read_record_fields(const JsonView& value, const RecordSchema& schema, void* record) {
  return field_reading::read_record(value, schema, record);
}

ReadFailure read_record_list(const JsonView& value, const RecordSchema& schema,
                             const RecordOps& ops, void* list) {
  return field_reading::read_list(value, schema, ops, list);
}

ReadFailure read_field_value(const JsonView& value, const FieldSpec& field, void* member) {
  FieldSpec at_start = field;
  // With the offset at zero, the value goes to `member` itself and not to a place offset from it;
  // only a copy is changed, so the caller's entry stays as it was.
  at_start.offset = 0;
  return field_reading::read_field(at_start, value, member);
}

}  // namespace tidedesk
