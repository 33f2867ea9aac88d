// The stored JSON documents beside Job: dead-letter entries, metrics, replays,
// log lines, declared topics, subscriptions, periodic schedules and steps. Each is
// checked through one table: the exact text of a full and of a minimal
// record, the texts it reads back from, and the reader's refusals with their
// messages, lines and columns.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/dead_job_json.h"
#include "model/log_entry_json.h"
#include "model/metric_json.h"
#include "model/periodic_json.h"
#include "model/replay_json.h"
#include "model/step_doc_json.h"
#include "model/sub_entry_json.h"
#include "model/topic_json.h"

namespace tarvel {
namespace {

// A writer that appends one record's JSON text to a string and a reader that parses a whole text
// or throws JsonError, bundled so check_document can work on any record type.
template <class T>
struct Codec {
  void (*write)(const T&, std::string&);
  T (*read)(std::string_view);
};

// One bad document, its trace label and the exact error text the reader must throw for it.
struct Refusal {
  const char* name;
  std::string doc;
  std::string text;  // the whole error text, position included
};

// Everything check_document needs for one record type: two exact round trips, other accepted texts
// and the expected refusals.
template <class T>
struct DocumentTable {
  Codec<T> codec;
  T full;
  std::string full_text;
  T minimal;
  std::string minimal_text;
  // Other texts and the record each reads as.
  std::vector<std::pair<std::string, T>> reads;
  std::vector<Refusal> refusals;
};

// `text` with its first occurrence of `from` replaced by `to`.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  // EXPECT_NE flags a table row whose edit text is absent, so a mistyped edit fails rather than
  // quietly testing the unedited document.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Round-trips the full and minimal records through the codec and checks surrounding whitespace and
// trailing junk. It then reads each extra text and confirms that every refusal throws its exact
// message.
template <class T>
void check_document(const DocumentTable<T>& table) {
  const Codec<T>& codec = table.codec;
  for (const auto& [record, text] :
       {std::pair{&table.full, &table.full_text}, std::pair{&table.minimal, &table.minimal_text}}) {
    SCOPED_TRACE(*text);
    // Starting from "prefix" proves the writer appends rather than replacing the buffer.
    std::string out = "prefix";  // the writer appends
    codec.write(*record, out);
    EXPECT_EQ(out, "prefix" + *text);
    // Reading the exact written text must give the record back, so the writer and the reader
    // agree.
    EXPECT_EQ(codec.read(*text), *record);
    // Whitespace may surround the document; anything else after it fails.
    EXPECT_EQ(codec.read(" \t" + *text + "\r\n"), *record);
    try {
      codec.read(*text + "x");
      ADD_FAILURE() << "read with a trailing x";
    } catch (const JsonError& e) {
      // The junk 'x' is the first character after the document, so a ten-character document
      // reports column 11.
      EXPECT_EQ(e.text(), "trailing characters at line 1 column " + std::to_string(text->size() + 1));
    }
  }
  for (const auto& [text, record] : table.reads) {
    SCOPED_TRACE(text);
    EXPECT_EQ(codec.read(text), record);
  }
  for (const Refusal& r : table.refusals) {
    SCOPED_TRACE(r.name);
    try {
      codec.read(r.doc);
      ADD_FAILURE() << "read: " << r.doc;
    } catch (const JsonError& e) {
      EXPECT_EQ(e.text(), r.text) << r.doc;
      // Converting to a queue error keeps the text and puts "json error: " in front.
      EXPECT_EQ(std::string(e.to_queue_error().what()), "json error: " + r.text);
    }
  }
}

// Integer extremes used to check that wide values are written and read without loss.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

// DeadJobEntry has nineteen members. The test covers its full and minimal texts, an object without
// six members, a fourteen-value array and unknown extra members, plus refusals covering type,
// duplicate, length and position.
TEST(StoredDocuments, DeadJobEntry) {
  // Every member is set, with payload bytes, a negative priority, and metadata that is JSON text
  // stored as a string.
  DeadJobEntry full;
  full.id = "d1";
  full.original_job_id = "j1";
  full.queue = "q";
  full.task_name = "send";
  full.payload = {104, 105};
  full.error = "boom";
  full.retry_count = 3;
  full.failed_at = 1700000000000;
  full.metadata = R"({"codel":true})";
  full.notes = "n";
  full.priority = -1;
  full.max_retries = 5;
  full.timeout_ms = 300000;
  full.result_ttl_ms = 60000;
  full.namespace_ = "ns";
  full.dlq_retry_count = 2;
  full.shed = true;
  full.origin_job_id = "j0";
  full.job_metadata = R"({"a":1})";
  const std::string full_text =
      R"({"id":"d1","original_job_id":"j1","queue":"q","task_name":"send","payload":[104,105],)"
      R"("error":"boom","retry_count":3,"failed_at":1700000000000,"metadata":"{\"codel\":true}",)"
      R"("notes":"n","priority":-1,"max_retries":5,"timeout_ms":300000,"result_ttl_ms":60000,)"
      R"("namespace":"ns","dlq_retry_count":2,"shed":true,"origin_job_id":"j0",)"
      R"("job_metadata":"{\"a\":1}"})";

  // Only the four identifying strings are set. The rest write as null, 0, false or an empty array,
  // which fixes each member's default.
  DeadJobEntry minimal;
  minimal.id = "d2";
  minimal.original_job_id = "j2";
  minimal.queue = "q";
  minimal.task_name = "t";
  const std::string minimal_text =
      R"({"id":"d2","original_job_id":"j2","queue":"q","task_name":"t","payload":[],"error":null,)"
      R"("retry_count":0,"failed_at":0,"metadata":null,"notes":null,"priority":0,"max_retries":0,)"
      R"("timeout_ms":0,"result_ttl_ms":null,"namespace":null,"dlq_retry_count":0,"shed":false,)"
      R"("origin_job_id":null,"job_metadata":null})";

  // An entry written before notes and the five after result_ttl_ms existed.
  DeadJobEntry old = full;
  // Reading a document without notes and the five members after result_ttl_ms must fill those six
  // members with these empty values.
  old.notes.reset();
  old.namespace_.reset();
  old.dlq_retry_count = 0;
  old.shed = false;
  old.origin_job_id.reset();
  old.job_metadata.reset();
  const std::string old_text =
      R"({"id":"d1","original_job_id":"j1","queue":"q","task_name":"send","payload":[104,105],)"
      R"("error":"boom","retry_count":3,"failed_at":1700000000000,"metadata":"{\"codel\":true}",)"
      R"("priority":-1,"max_retries":5,"timeout_ms":300000,"result_ttl_ms":60000})";
  // This record is read from full_text with unknown members "topic" and "subscription_name" added,
  // and must still equal full, so unknown members are skipped.
  DeadJobEntry from_sql = full;  // the SQL-only columns are dropped

  // Array form, with the values in member order. Fourteen values are accepted, thirteen are
  // refused and twenty are trailing characters, so arrays of 14 to 19 values read.
  const std::string fourteen = R"(["d1","j1","q","send",[104,105],"boom",3,1700000000000,)"
                               R"("{\"codel\":true}",null,-1,5,300000,60000])";
  // Missing-field errors point at the document's last character. Type errors point at the last
  // character of the offending value, and duplicates point at the closing quote of the repeated
  // name. For example, the bare string "d1" is four characters long and reports column 4.
  check_document<DeadJobEntry>({
      {&serialize_dead_job_entry, &dead_job_entry_from_json},
      full,
      full_text,
      minimal,
      minimal_text,
      {
          {old_text, old},
          {fourteen, old},
          {edited(full_text, R"("queue":"q",)", R"("topic":"orders","queue":"q","subscription_name":null,)"),
           from_sql},
      },
      {
          {"missing retry_count", edited(old_text, R"("retry_count":3,)", ""),
           "missing field `retry_count` at line 1 column 228"},
          {"queue and priority missing",
           edited(edited(old_text, R"("queue":"q",)", ""), R"("priority":-1,)", ""),
           "missing field `queue` at line 1 column 218"},
          {"metadata as an object", edited(full_text, R"("{\"codel\":true}")", R"({"codel":true})"),
           "invalid type: map, expected a string at line 1 column 153"},
          {"payload as a string", edited(full_text, "[104,105]", R"("aGk=")"),
           "invalid type: string \"aGk=\", expected a sequence at line 1 column 81"},
          {"shed twice", edited(full_text, R"("shed":true,)", R"("shed":true,"shed":false,)"),
           "duplicate field `shed` at line 1 column 311"},
          {"shed null", edited(full_text, R"("shed":true)", R"("shed":null)"),
           "invalid type: null, expected a boolean at line 1 column 304"},
          {"dlq_retry_count null", edited(full_text, R"("dlq_retry_count":2)", R"("dlq_retry_count":null)"),
           "invalid type: null, expected i32 at line 1 column 295"},
          {"thirteen values", edited(fourteen, ",60000]", "]"),
           "invalid length 13, expected struct DeadJobEntry with 19 elements at line 1 column 91"},
          {"nine values, notes left off", R"(["d1","j1","q","send",[],null,3,1,null])",
           "invalid length 9, expected struct DeadJobEntry with 19 elements at line 1 column 39"},
          {"twenty values", edited(fourteen, "60000]", R"(60000,"ns",2,true,"j0",null,1])"),
           "trailing characters at line 1 column 120"},
          {"a bare string", R"("d1")",
           "invalid type: string \"d1\", expected struct DeadJobEntry at line 1 column 4"},
          {"multi-line", "{\n  \"id\": \"d1\",\n  \"retry_count\": 1.5\n}",
           "invalid type: floating point `1.5`, expected i32 at line 3 column 20"},
      },
  });
}

// The array form takes eight values and refuses seven. The namespace member may be left off, and
// 2^63 is refused as beyond i64.
TEST(StoredDocuments, MetricEntry) {
  // The wall time is the int64 maximum, written with all its digits.
  const TaskMetricRow full{"m1", "send", "j1", kI64Max, 0, true, 1700000000000, "ns"};
  const std::string full_text =
      R"({"id":"m1","task_name":"send","job_id":"j1","wall_time_ns":9223372036854775807,)"
      R"("memory_bytes":0,"succeeded":true,"recorded_at":1700000000000,"namespace":"ns"})";
  // A negative recorded_at is allowed, and the absent namespace writes as null.
  const TaskMetricRow minimal{"m2", "t", "j2", 0, 0, false, -5, std::nullopt};
  const std::string minimal_text =
      R"({"id":"m2","task_name":"t","job_id":"j2","wall_time_ns":0,"memory_bytes":0,)"
      R"("succeeded":false,"recorded_at":-5,"namespace":null})";
  check_document<TaskMetricRow>({
      {&serialize_metric_entry, &metric_entry_from_json},
      full,
      full_text,
      minimal,
      minimal_text,
      {
          {edited(minimal_text, R"(,"namespace":null)", ""), minimal},
          {R"(["m2","t","j2",0,0,false,-5,null])", minimal},
      },
      {
          {"missing memory_bytes", edited(full_text, R"("memory_bytes":0,)", ""),
           "missing field `memory_bytes` at line 1 column 141"},
          {"wall time beyond i64", edited(full_text, "9223372036854775807", "9223372036854775808"),
           "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 78"},
          {"succeeded as text", edited(full_text, R"("succeeded":true)", R"("succeeded":"true")"),
           "invalid type: string \"true\", expected a boolean at line 1 column 114"},
          {"seven values", R"(["m2","t","j2",0,0,false,-5])",
           "invalid length 7, expected struct MetricEntry with 8 elements at line 1 column 28"},
          {"not an object", "true",
           "invalid type: boolean `true`, expected struct MetricEntry at line 1 column 4"},
      },
  });
}

// The results are optional byte sequences. Null or an absent member reads as no result, while []
// reads as an empty result.
TEST(StoredDocuments, ReplayHistoryEntry) {
  const ReplayHistoryEntry full{"r1", "j1", "j2", 1700000000000, Bytes{0, 255}, Bytes{}, "boom", "again"};
  const std::string full_text =
      R"({"id":"r1","original_job_id":"j1","replay_job_id":"j2","replayed_at":1700000000000,)"
      R"("original_result":[0,255],"replay_result":[],"original_error":"boom","replay_error":"again"})";
  const ReplayHistoryEntry minimal{"r2",         "j1",         "j3",         0,
                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const std::string minimal_text =
      R"({"id":"r2","original_job_id":"j1","replay_job_id":"j3","replayed_at":0,"original_result":null,)"
      R"("replay_result":null,"original_error":null,"replay_error":null})";
  ReplayHistoryEntry empty_result = minimal;
  empty_result.original_result = Bytes{};  // [] is an empty result, null none
  // In object form, the four result and error members may all be left off. The array form needs
  // eight values, and a byte of 256 is refused as beyond u8.
  check_document<ReplayHistoryEntry>({
      {&serialize_replay_history_entry, &replay_history_entry_from_json},
      full,
      full_text,
      minimal,
      minimal_text,
      {
          {R"({"id":"r2","original_job_id":"j1","replay_job_id":"j3","replayed_at":0})", minimal},
          {R"({"id":"r2","original_job_id":"j1","replay_job_id":"j3","replayed_at":0,"original_result":[]})",
           empty_result},
          {R"(["r2","j1","j3",0,[],null,null,null])", empty_result},
      },
      {
          {"result as a string", edited(full_text, "[0,255]", R"("AP8=")"),
           "invalid type: string \"AP8=\", expected a sequence at line 1 column 107"},
          {"result byte 256", edited(full_text, "[0,255]", "[0,256]"),
           "invalid value: integer `256`, expected u8 at line 1 column 107"},
          {"missing replayed_at", R"({"id":"r2","original_job_id":"j1","replay_job_id":"j3"})",
           "missing field `replayed_at` at line 1 column 55"},
          {"seven values", R"(["r2","j1","j3",0,null,null,null])",
           "invalid length 7, expected struct ReplayHistoryEntry with 8 elements at line 1 column 33"},
      },
  });
}

// The message holds a two-byte UTF-8 sequence, a quote and a newline.
TEST(StoredDocuments, LogEntry) {
  // extra holds a JSON text as a JSON string, never as a nested value.
  const TaskLogRow full{"l1",
                        "j1",
                        "send",
                        "WARNING",
                        "\xC3\xBC"
                        "ber \"q\"\n",
                        R"({"k":[1,2]})",
                        1700000000000,
                        "ns"};
  // The writer escapes the quote and the newline but writes the non-ASCII bytes as they are.
  const std::string full_text =
      R"({"id":"l1","job_id":"j1","task_name":"send","level":"WARNING","message":")"
      "\xC3\xBC"
      R"(ber \"q\"\n","extra":"{\"k\":[1,2]}","logged_at":1700000000000,"namespace":"ns"})";
  // Level and message are empty strings, which are distinct from null; a null level is refused
  // below.
  const TaskLogRow minimal{"l2", "j2", "t", "", "", std::nullopt, 0, std::nullopt};
  const std::string minimal_text =
      R"({"id":"l2","job_id":"j2","task_name":"t","level":"","message":"","extra":null,"logged_at":0,)"
      R"("namespace":null})";
  // extra and namespace may be left off. The array form accepts seven values, refuses six and
  // expects eight in total, and a repeated namespace is refused even when the first is null.
  check_document<TaskLogRow>({
      {&serialize_log_entry, &log_entry_from_json},
      full,
      full_text,
      minimal,
      minimal_text,
      {
          {R"({"id":"l2","job_id":"j2","task_name":"t","level":"","message":"","logged_at":0})", minimal},
          {R"(["l2","j2","t","","",null,0])", minimal},
      },
      {
          {"six values", R"(["l2","j2","t","","",null])",
           "invalid length 6, expected struct LogEntry with 8 elements at line 1 column 26"},
          {"extra as an object", edited(full_text, R"("{\"k\":[1,2]}")", R"({"k":[1,2]})"),
           "invalid type: map, expected a string at line 1 column 96"},
          {"level null", edited(full_text, R"("WARNING")", "null"),
           "invalid type: null, expected a string at line 1 column 56"},
          {"namespace twice",
           edited(full_text, R"("namespace":"ns")", R"("namespace":null,"namespace":"ns")"),
           "duplicate field `namespace` at line 1 column 166"},
      },
  });
}

TEST(StoredDocuments, TopicEntry) {
  // The name is the hash field, not a member.
  const Codec<DeclaredTopic> codec{
      &serialize_topic_entry, [](std::string_view bytes) { return topic_entry_from_json("orders", bytes); }};
  // A full topic has log mode and a retention; the minimal one has fan-out mode and no retention.
  const DeclaredTopic full{"orders", TopicMode::Log, 86400000, 1700000000000};
  const DeclaredTopic minimal{"orders", TopicMode::Fanout, std::nullopt, 0};
  // Mode is written as lowercase text and read back under the same rule as topic_mode_from_text.
  // Unknown members such as "name" are ignored, and the array form takes three values.
  check_document<DeclaredTopic>({
      codec,
      full,
      R"({"mode":"log","retention_ms":86400000,"created_at":1700000000000})",
      minimal,
      R"({"mode":"fanout","retention_ms":null,"created_at":0})",
      {
          // Exactly "log" is a log topic; any other text fan-out.
          {R"({"mode":"LOG","created_at":0})", minimal},
          {R"({"mode":"","created_at":0,"name":"other"})", minimal},
          {R"(["log",86400000,1700000000000])", full},
          // Member names are matched after their escapes are decoded.
          {R"({"mo\u0064e":"log","retention_ms":86400000,"created_at":1700000000000})", full},
      },
      {
          {"missing created_at", R"({"mode":"log","retention_ms":5})",
           "missing field `created_at` at line 1 column 31"},
          {"mode null", R"({"mode":null,"created_at":0})",
           "invalid type: null, expected a string at line 1 column 12"},
          {"mode as a number", R"({"mode":1,"created_at":0})",
           "invalid type: integer `1`, expected a string at line 1 column 9"},
          {"two values", R"(["log",null])",
           "invalid length 2, expected struct TopicEntry with 3 elements at line 1 column 12"},
      },
  });
}

// A SubscriptionRecord with thirteen members. Priority and max_retries take the i32 extremes, and
// timeout_ms takes the i64 maximum.
TEST(StoredDocuments, SubEntry) {
  const SubscriptionRecord full{"orders", "billing",      "bill",           "q",     false,
                                false,    "w1",           1700000000000,    kI32Min, kI32Max,
                                kI64Max,  TopicMode::Log, "1700000000000-3"};
  const std::string full_text =
      R"({"topic":"orders","subscription_name":"billing","task_name":"bill","queue":"q","active":false,)"
      R"("durable":false,"owner_worker_id":"w1","created_at":1700000000000,"priority":-2147483648,)"
      R"("max_retries":2147483647,"timeout_ms":9223372036854775807,"mode":"log","cursor":"1700000000000-3"})";
  // The five later members are absent and the mode is fan-out, which is what a document without
  // them reads as.
  const SubscriptionRecord minimal{
      "t",          "s",          "x",          "default",         true,        true, std::nullopt, 0,
      std::nullopt, std::nullopt, std::nullopt, TopicMode::Fanout, std::nullopt};
  const std::string minimal_text =
      R"({"topic":"t","subscription_name":"s","task_name":"x","queue":"default","active":true,)"
      R"("durable":true,"owner_worker_id":null,"created_at":0,"priority":null,"max_retries":null,)"
      R"("timeout_ms":null,"mode":"fanout","cursor":null})";
  // The object form stops after created_at, with owner_worker_id left off too.
  const std::string older =
      R"({"topic":"t","subscription_name":"s","task_name":"x","queue":"default","active":true,)"
      R"("durable":true,"created_at":0})";
  // Array form stopping after created_at, with eight values where the full record has thirteen.
  const std::string eight = R"(["t","s","x","default",true,true,null,0])";
  // Unknown members are ignored, and a capitalized "Log" reads as fan-out. Arrays of eight to
  // thirteen values read, while seven values and fourteen values are each refused. A priority one
  // below the i32 minimum is refused.
  check_document<SubscriptionRecord>({
      {&serialize_sub_entry, &sub_entry_from_json},
      full,
      full_text,
      minimal,
      minimal_text,
      {
          // Without the five later members: no settings, no cursor, fan-out.
          {older, minimal},
          {eight, minimal},
          {edited(older, "}", R"(,"mode":"Log","pool":"x","dead":{"a":[1]}})"), minimal},
      },
      {
          {"mode null", edited(older, "}", R"(,"mode":null})"),
           "invalid type: null, expected a string at line 1 column 126"},
          {"seven values", edited(eight, ",0]", "]"),
           "invalid length 7, expected struct SubEntry with 13 elements at line 1 column 38"},
          {"fourteen values", edited(eight, "0]", R"(0,null,null,null,"log",null,1])"),
           "trailing characters at line 1 column 67"},
          {"cursor twice", edited(full_text, R"("cursor")", R"("cursor":null,"cursor")"),
           "duplicate field `cursor` at line 1 column 276"},
          {"priority beyond i32", edited(full_text, "-2147483648", "-2147483649"),
           "invalid value: integer `-2147483649`, expected i32 at line 1 column 182"},
          {"active null", edited(older, "true", "null"),
           "invalid type: null, expected a boolean at line 1 column 84"},
      },
  });
}

// args and kwargs are optional byte sequences, and the full record has a timezone name and both
// run times.
TEST(StoredDocuments, PeriodicEntry) {
  const PeriodicEntry full{"nightly", "report", "0 0 3 * * *", Bytes{104, 105}, Bytes{},
                           "q",       false,    1699990000000, 1700000000000,   "Europe/Paris"};
  const std::string full_text =
      R"({"name":"nightly","task_name":"report","cron_expr":"0 0 3 * * *","args":[104,105],"kwargs":[],)"
      R"("queue":"q","enabled":false,"last_run":1699990000000,"next_run":1700000000000,)"
      R"("timezone":"Europe/Paris"})";
  // Every optional member is empty and the record is enabled.
  const PeriodicEntry minimal{"p",  "t",          "* * * * *", std::nullopt, std::nullopt, "default",
                              true, std::nullopt, 0,           std::nullopt};
  const std::string minimal_text =
      R"({"name":"p","task_name":"t","cron_expr":"* * * * *","args":null,"kwargs":null,)"
      R"("queue":"default","enabled":true,"last_run":null,"next_run":0,"timezone":null})";
  // The array form with all ten values, which reads as the minimal record.
  const std::string ten = R"(["p","t","* * * * *",null,null,"default",true,null,0,null])";
  // last_run, args, kwargs and timezone may be left off, and unknown members such as "pool" are
  // ignored. enabled must be a JSON boolean, so 1 is refused.
  check_document<PeriodicEntry>({
      {&serialize_periodic_entry, &periodic_entry_from_json},
      full,
      full_text,
      minimal,
      minimal_text,
      {
          {R"({"name":"p","task_name":"t","cron_expr":"* * * * *","queue":"default","enabled":true,)"
           R"("next_run":0,"pool":[1,{"x":null}]})",
           minimal},
          {ten, minimal},
      },
      {
          {"args as a string", edited(full_text, "[104,105]", R"("aGk=")"),
           "invalid type: string \"aGk=\", expected a sequence at line 1 column 78"},
          {"nine values", edited(ten, ",null]", "]"),
           "invalid length 9, expected struct PeriodicEntry with 10 elements at line 1 column 53"},
          {"missing next_run", edited(minimal_text, R"("next_run":0,)", ""),
           "missing field `next_run` at line 1 column 143"},
          {"enabled as 1", edited(minimal_text, R"("enabled":true)", R"("enabled":1)"),
           "invalid type: integer `1`, expected a boolean at line 1 column 107"},
      },
  });
}

// Unlike the other byte fields, which are written as number arrays, a step result is written as a
// Base64 string, and an empty string reads as empty bytes.
TEST(StoredDocuments, StepDoc) {
  const Codec<StepDoc> codec{&serialize_step_doc, &step_doc_from_json};
  const StepDoc run{"fetch#0", "run", Bytes{'h', 'i'}, std::nullopt};
  // A sleep step has no result and wakes at the int64 maximum.
  const StepDoc sleep{"nap#0", "sleep", std::nullopt, kI64Max};
  // Member order in the object may vary and unknown members are ignored. A kind outside run and
  // sleep is kept as given. The reader refuses Base64 text that lacks padding or uses the URL-safe
  // alphabet, pointing at the string's closing quote.
  check_document<StepDoc>({
      codec,
      run,
      R"({"step_key":"fetch#0","kind":"run","result":"aGk=","wake_at":null})",
      sleep,
      R"({"step_key":"nap#0","kind":"sleep","result":null,"wake_at":9223372036854775807})",
      {
          // The kind stays the stored text; wake_at may be left off.
          {R"({"kind":"run","step_key":"fetch#0","result":"aGk=","extra":[1]})", run},
          {R"(["fetch#0","run","aGk=",null])", run},
          {R"({"step_key":"k","kind":"other","result":""})", StepDoc{"k", "other", Bytes{}, std::nullopt}},
      },
      {
          {"missing result", R"({"step_key":"k","kind":"run"})", "missing field `result` at line 1 column 29"},
          {"repeated kind", R"({"step_key":"k","kind":"run","kind":"run","result":null})",
           "duplicate field `kind` at line 1 column 35"},
          {"unpadded Base64", R"({"step_key":"k","kind":"run","result":"aGk"})",
           "invalid Base64 text in a step result at line 1 column 43"},
          {"URL-safe Base64", R"({"step_key":"k","kind":"run","result":"-_8="})",
           "invalid Base64 text in a step result at line 1 column 44"},
      },
  });
}

}  // namespace
}  // namespace tarvel
