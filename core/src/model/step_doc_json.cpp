/*
 * Maps StepDoc to and from its stored JSON document through one field table shared by writing and
 * reading. Three members use the library's default handling. The result bytes use a local field
 * kind that writes an optional byte string as standard Base64 text, or as null when it is empty.
 * serialize_step_doc and step_doc_from_json both go through step_doc_json_record.
 */
#include "model/step_doc_json.h"

#include "common/base64.h"

namespace tarvel {

namespace {

using OptionalBytes = std::optional<Bytes>;

void read_base64(JsonReader& reader, void* member, const JsonFieldBase&) {
  auto& out = *static_cast<OptionalBytes*>(member);
  // A JSON null gives an empty result, which is different from a result of zero bytes.
  if (reader.read_null_if()) {
    out.reset();
    return;
  }
  std::string scratch;
  std::optional<Bytes> bytes = base64_decode(reader.read_string(scratch), kBase64Standard);
  // Text that does not decode, such as unpadded or non-standard Base64, fails the read with this
  // message.
  if (!bytes) reader.fail("invalid Base64 text in a step result");
  out = std::move(*bytes);
}

void write_base64(JsonWriter& writer, const void* member, const JsonFieldBase&) {
  const auto& bytes = *static_cast<const OptionalBytes*>(member);
  if (!bytes) {
    writer.null_value();
    return;
  }
  writer.string_value(base64_encode(*bytes, kBase64Standard));
}

// Tells the record that this member holds no value (an empty optional) and resets it.
bool base64_absent(const void* member) { return !static_cast<const OptionalBytes*>(member)->has_value(); }
void base64_clear(void* member) { static_cast<OptionalBytes*>(member)->reset(); }

const JsonFieldKind& base64_bytes_kind() {
  static const JsonFieldKind kind{&read_base64, &write_base64, &base64_absent, &base64_clear};
  return kind;
}

}  // namespace

const JsonRecord<StepDoc>& step_doc_json_record() {
  static const JsonRecord<StepDoc> record("StepDoc",
                                          {
                                              json_field<&StepDoc::step_key>("step_key"),
                                              json_field<&StepDoc::kind>("kind"),
                                              json_field<&StepDoc::result>("result", base64_bytes_kind()).required(),
                                              json_field<&StepDoc::wake_at>("wake_at"),
                                          });
  return record;
}

void serialize_step_doc(const StepDoc& doc, std::string& out) {
  write_json_record(out, step_doc_json_record(), doc);
}

StepDoc step_doc_from_json(std::string_view bytes) {
  return read_json_record(bytes, step_doc_json_record());
}

}  // namespace tarvel
