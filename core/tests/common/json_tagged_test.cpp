// The tagged form of the record codec, on a small table of its own: what it
// adds to records (collected members count their nesting, "{}" for unit
// enumerations inside them) and what it leaves records as they were.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "common/json.h"

namespace tarvel {
namespace {

enum class Shade : uint8_t { Light = 0, Dark = 1 };

struct Ping {
  int32_t n = 0;
  Shade shade = Shade::Light;
  std::optional<std::string> note;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
using Message = std::variant<Ping, Pong>;

const JsonEnum& shade_enum() {
  static const JsonEnum e("Shade", {"light", "dark"});
  return e;
}
const JsonRecord<Ping>& ping_record() {
  static const JsonRecord<Ping> r("Message::Ping",
                                  {
                                      json_field<&Ping::n>("n").also_named("count"),
                                      json_field<&Ping::shade>("shade", shade_enum()),
                                      json_field<&Ping::note>("note").defaulted("null").omit_when_absent(),
                                  });
  return r;
}
const JsonTagged<Message>& message_table() {
  static const JsonRecord<Pong> pong("Message::Pong", {});
  static const JsonTagged<Message> table("Message", {{"ping", &ping_record()}, {"pong", &pong}});
  return table;
}

std::string error_of(std::string_view text) {
  try {
    read_json_tagged(text, message_table());
  } catch (const JsonError& e) {
    return e.text();
  }
  return "<none>";
}

TEST(JsonTagged, WritesTagFirstAndReadsBack) {
  std::string out;
  write_json_tagged(out, message_table(), Message{Ping{3, Shade::Dark, {}}});
  EXPECT_EQ(out, R"({"type":"ping","n":3,"shade":"dark"})");
  EXPECT_EQ(read_json_tagged(out, message_table()), (Message{Ping{3, Shade::Dark, {}}}));
  EXPECT_EQ(read_json_tagged(R"({"shade":{"dark":{}},"count":3,"type":"ping"})", message_table()),
            (Message{Ping{3, Shade::Dark, {}}}));
  EXPECT_EQ(read_json_tagged(R"(["ping",3,"dark"])", message_table()), (Message{Ping{3, Shade::Dark, {}}}));
  EXPECT_EQ(error_of(R"({"type":"pang"})"),
            "unknown variant `pang`, expected `ping` or `pong` at line 1 column 14");
  EXPECT_EQ(error_of(R"({"type":"ping","n":1,"count":2,"shade":"light"})"),
            "duplicate field `n` at line 1 column 47");
}

TEST(JsonTagged, CollectedMembersCountTheirNestingRecordsDoNot) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // A record skips a member it does not know without counting its nesting.
  const std::string record_text = R"({"n":1,"x":)" + deep + R"(,"shade":"light"})";
  JsonReader reader(record_text);
  Ping ping;
  ping_record().read_into(reader, &ping);
  EXPECT_EQ(ping.n, 1);
  // A tagged value collects it first, as parsed values are counted.
  EXPECT_EQ(error_of(R"({"type":"pong","x":)" + deep + "}"), "recursion limit exceeded at line 1 column 146");
  // An enumeration read directly refuses {} where a collected one takes it.
  JsonReader direct(R"({"dark":{}})");
  EXPECT_THROW(shade_enum().read(direct), JsonError);
}

}  // namespace
}  // namespace tarvel
