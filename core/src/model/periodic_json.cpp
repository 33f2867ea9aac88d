/*
 * Maps a PeriodicEntry to and from its stored JSON document through one static field table.
 * serialize_periodic_entry writes the compact object into out, and periodic_entry_from_json parses
 * bytes back through the same table, so both directions keep the same ten fields in the same
 * order.
 */
#include "model/periodic_json.h"

namespace tarvel {

const JsonRecord<PeriodicEntry>& periodic_entry_json_record() {
  using P = PeriodicEntry;
  // The ten fields are listed in stored order. args and kwargs are optional Bytes, so they are
  // written as arrays of byte values or as null. The table is built once, on the first call.
  static const JsonRecord<P> record("PeriodicEntry", {
                                                         json_field<&P::name>("name"),
                                                         json_field<&P::task_name>("task_name"),
                                                         json_field<&P::cron_expr>("cron_expr"),
                                                         json_field<&P::args>("args"),
                                                         json_field<&P::kwargs>("kwargs"),
                                                         json_field<&P::queue>("queue"),
                                                         json_field<&P::enabled>("enabled"),
                                                         json_field<&P::last_run>("last_run"),
                                                         json_field<&P::next_run>("next_run"),
                                                         json_field<&P::timezone>("timezone"),
                                                     });
  return record;
}

void serialize_periodic_entry(const PeriodicEntry& entry, std::string& out) {
  write_json_record(out, periodic_entry_json_record(), entry);
}

PeriodicEntry periodic_entry_from_json(std::string_view bytes) {
  return read_json_record(bytes, periodic_entry_json_record());
}

}  // namespace tarvel
