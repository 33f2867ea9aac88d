// Seeded random graphs against a plain model of their edges, and random
// mutations of graph and step-metadata texts. The seed is printed; set
// TARVEL_TEST_SEED to replay a run.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dag/step_metadata.h"
#include "dag_test_support.h"

namespace tarvel {
namespace {

using dag_testing::expect_round_trip;

// Computed and printed once per process. A set TARVEL_TEST_SEED is read as a decimal number;
// otherwise the seed is drawn from random_device. Both tests derive their generators from this
// same value.
uint64_t test_seed() {
  static const uint64_t seed = [] {
    const char* env = std::getenv("TARVEL_TEST_SEED");
    uint64_t s = env != nullptr ? std::strtoull(env, nullptr, 10) : std::random_device{}();
    std::cout << "TARVEL_TEST_SEED=" << s << std::endl;
    return s;
  }();
  return seed;
}

// Names from a small alphabet mixing cases and prefixes ("a", "ab", "B"),
// so the name order has ties of prefix and case to settle.
std::vector<std::string> random_names(std::mt19937_64& rng, size_t count) {
  // Six letters at lengths 1 to 3 allow 6 + 36 + 216 = 258 distinct names, so the retry loop below
  // always reaches the largest count of 14.
  static const std::string kAlphabet = "aAbB_z";
  std::vector<std::string> names;
  while (names.size() < count) {
    std::string name;
    // Length is 1, 2 or 3.
    const size_t length = 1 + rng() % 3;
    for (size_t i = 0; i < length; ++i) name += kAlphabet[rng() % kAlphabet.size()];
    // Duplicate draws are dropped, so names stay unique and can serve as node names.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Shortest distance in edges from `start` to `goal` over the model, or -1.
int distance(const std::vector<std::vector<size_t>>& out, size_t start, size_t goal) {
  // Breadth first over the model; -1 marks a node not yet reached.
  std::vector<int> dist(out.size(), -1);
  dist[start] = 0;
  std::deque<size_t> queue{start};
  while (!queue.empty()) {
    const size_t n = queue.front();
    queue.pop_front();
    // The check happens on dequeue, so start == goal returns 0 at once.
    if (n == goal) return dist[n];
    for (size_t t : out[n]) {
      if (dist[t] < 0) {
        dist[t] = dist[n] + 1;
        queue.push_back(t);
      }
    }
  }
  return -1;
}

// Splits "a -> b -> c" into its names. Text without the separator yields one part, as in a
// self-loop's path.
std::vector<std::string> split_path(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Adding 4 skips the " -> " separator.
  for (size_t at; (at = text.find(" -> ", start)) != std::string::npos; start = at + 4) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// One generated graph: its node names, the edges actually accepted (in insertion order) and its
// final JSON text.
struct Built {
  std::vector<std::string> names;
  std::vector<SerializableEdge> accepted;
  std::string text;
};

// One random graph: every attempted edge is refused exactly when the model
// says its target reaches its source, and a refusal names a real shortest
// path; the order respects every edge and does not depend on insertion order.
Built build_and_check(std::mt19937_64& rng) {
  // Between 1 and 14 nodes.
  const size_t node_count = 1 + rng() % 14;
  Built built{random_names(rng, node_count), {}, {}};
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < node_count; ++i) index[built.names[i]] = i;
  std::vector<std::vector<size_t>> out(node_count);

  Dag dag = dag_testing::make_dag(built.names);
  // Zero to 3n attempts, so edgeless graphs also occur.
  const size_t attempts = rng() % (3 * node_count + 1);
  // All finite; includes negative, tiny and huge values, so the round trips exercise the float
  // layout.
  static const double kWeights[] = {1.0, 0.5, 2500.0, 1e-7, 1.2345e20, -2.5, 3.0};
  for (size_t k = 0; k < attempts; ++k) {
    const size_t a = rng() % node_count;
    const size_t b = rng() % node_count;
    const std::string& from = built.names[a];
    const std::string& to = built.names[b];
    const double weight = kWeights[rng() % std::size(kWeights)];
    std::optional<std::string> label;
    if (rng() % 4 == 0) label = "l" + std::to_string(k);
    // The distance from the target back to the source in the model before this edge; a self-loop
    // counts as 0. Example: with a -> b present, adding b -> a gives reach 1, and the refusal must
    // name the two-name path a -> b.
    const int reach = a == b ? 0 : distance(out, b, a);
    const uint64_t before = dag.mod_count();
    try {
      dag_add_edge(dag, from, to, weight, label);
      // Reaching here means the edge was accepted, which must only happen when the target cannot
      // reach the source.
      EXPECT_LT(reach, 0) << from << " -> " << to << " accepted though " << to << " reaches " << from;
      out[a].push_back(b);
      built.accepted.push_back({from, to, weight, label});
    } catch (const GraphError& e) {
      EXPECT_EQ(dag.mod_count(), before);
      EXPECT_GE(reach, 0) << e.what();
      const std::string prefix = "Cycle detected: Edge " + from + " -> " + to + " would create a cycle: ";
      const std::string text = e.what();
      // A text without the expected prefix is reported, and its path checks are skipped.
      if (text.rfind(prefix, 0) != 0) {
        ADD_FAILURE() << text;
        continue;
      }
      const auto path = split_path(text.substr(prefix.size()));
      EXPECT_EQ(path.front(), to) << text;
      EXPECT_EQ(path.back(), from) << text;
      // The path, counted in edges, must be as short as the model's breadth-first distance.
      EXPECT_EQ(static_cast<int>(path.size()) - 1, reach) << text;
      // Each consecutive pair on the named path must be a real model edge.
      for (size_t i = 0; i + 1 < path.size(); ++i) {
        const auto& succ = out[index.at(path[i])];
        EXPECT_NE(std::find(succ.begin(), succ.end(), index.at(path[i + 1])), succ.end())
            << "no edge " << path[i] << " -> " << path[i + 1] << " in " << text;
      }
    }
  }

  // Every node appears, and every accepted edge runs from an earlier position to a later one.
  const TopoOrder order = dag_toposort(dag);
  EXPECT_EQ(order.size(), node_count);
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < order.size(); ++i) position[order[i].name] = i;
  for (const auto& e : built.accepted) EXPECT_LT(position.at(e.from), position.at(e.to));

  // The same nodes and edges inserted in another order give the same order.
  SerializableGraph shuffled;
  for (const auto& n : built.names) shuffled.nodes.push_back({n, std::nullopt});
  shuffled.edges = built.accepted;
  // Shuffling nodes alone could break a rebuild, because edges name nodes only; here every node is
  // added before any edge, so only the order by name is tested.
  std::shuffle(shuffled.nodes.begin(), shuffled.nodes.end(), rng);
  std::shuffle(shuffled.edges.begin(), shuffled.edges.end(), rng);
  std::vector<std::string> names;
  for (const auto& entry : order) names.push_back(entry.name);
  EXPECT_EQ(dag_testing::order_names(dag_from_serializable(shuffled)), names);

  // Any edge from a node to one that reaches it, added anywhere in the
  // records, makes the build fail.
  SerializableGraph cyclic = dag_from_json(dag_to_json(dag));
  size_t x = rng() % node_count;
  size_t y = rng() % node_count;
  // Up to eight draws are made for a y that reaches x. Failing that, y = x gives a self-loop,
  // which always closes a cycle.
  for (size_t tries = 0; tries < 8 && distance(out, y, x) < 0; ++tries) y = rng() % node_count;
  if (distance(out, y, x) < 0) y = x;
  // At any insertion point from 0 to size, adding all the edges would contain the cycle, so one of
  // the adds must be refused.
  cyclic.edges.insert(cyclic.edges.begin() + static_cast<long>(rng() % (cyclic.edges.size() + 1)),
                      SerializableEdge{built.names[x], built.names[y], 1.0, std::nullopt});
  try {
    dag_from_serializable(std::move(cyclic));
    ADD_FAILURE() << "a cycle was built: " << built.names[x] << " -> " << built.names[y];
  } catch (const GraphError& e) {
    EXPECT_EQ(e.kind(), GraphError::Kind::CycleDetected) << e.what();
  }

  expect_round_trip(dag);
  built.text = dag_to_json(dag);
  return built;
}

TEST(PropertyTest, RandomGraphsAgreeWithTheirModel) {
  std::mt19937_64 rng(test_seed());
  // 1500 rounds; the loop stops at the first failing round, keeping the output to one traced case.
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", TARVEL_TEST_SEED=" + std::to_string(test_seed()));
    build_and_check(rng);
    if (::testing::Test::HasFailure()) break;
  }
}

// Bytes that steer a reader into its various refusals.
std::string mutate(std::mt19937_64& rng, std::string text) {
  // Structural characters, escapes, number and literal letters, and a few control, multibyte and
  // invalid bytes.
  static const std::string kBytes = "{}[],:\"\\ \n\t0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xff";
  const size_t ops = 1 + rng() % 3;
  for (size_t i = 0; i < ops; ++i) {
    // Position ranges over 0 to size, including the end.
    const size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    // One time in eight the byte is fully random instead.
    const char byte = rng() % 8 == 0 ? static_cast<char>(rng() % 256) : kBytes[rng() % kBytes.size()];
    switch (rng() % 5) {
      case 0:
        if (at < text.size()) text[at] = byte;
        break;
      case 1:
        text.insert(at, 1, byte);
        break;
      case 2:
        // Erases up to four bytes; erase clamps the count at the end of the text.
        if (at < text.size()) text.erase(at, 1 + rng() % 4);
        break;
      case 3:
        // Truncates the text at the chosen position.
        text.resize(at);
        break;
      case 4:
        // Copies a chunk of up to 16 bytes to a random position; substr clamps the length at the
        // end.
        if (at < text.size()) text.insert(rng() % (text.size() + 1), text.substr(at, 1 + rng() % 16));
        break;
    }
  }
  return text;
}

// A reader either returns a value or throws a JsonError whose position lies
// within the text; nothing else escapes.
template <class Read>
void expect_clean_outcome(const std::string& text, Read&& read) {
  // The only accepted outcomes are a normal return, a JsonError with a position inside the text,
  // or a GraphError; any other std::exception is reported.
  try {
    read(text);
  } catch (const JsonError& e) {
    ASSERT_TRUE(e.line().has_value() && e.column().has_value()) << e.what();
    // A text with k newlines has k + 1 lines, so no reported line may exceed that.
    const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    EXPECT_LE(*e.line(), lines) << e.what();
    EXPECT_LE(*e.column(), text.size()) << e.what();
    const std::string suffix =
        " at line " + std::to_string(*e.line()) + " column " + std::to_string(*e.column());
    EXPECT_TRUE(e.text().ends_with(suffix)) << e.what();
  } catch (const GraphError&) {
    // The build's refusal of a text that did read.
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected " << e.what() << " for " << text;
  }
}

// A map of 0 to 3 entries named s0, s1 and so on. Each entry uses the object form (with random
// optional fields) or a fixed seven-element positional array whose omitted trailing fields default
// to null.
std::string step_metadata_text(std::mt19937_64& rng) {
  std::string text = "{";
  const size_t count = rng() % 4;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    write_json_string(text, "s" + std::to_string(i));
    text += ":";
    StepMetadata m;
    m.task_name = "t";
    // The newline and quote force the writer to escape.
    if (rng() % 2) m.queue = "q\n\"";
    if (rng() % 2) m.max_retries = -3;
    // The largest i64, testing the upper end of the timeout_ms range.
    if (rng() % 2) m.timeout_ms = 9223372036854775807;
    if (rng() % 2) m.cache = "c";
    if (rng() % 2) {
      write_json_record(text, step_metadata_record(), m);
    } else {
      text += R"(["t","q",null,"k",1,2,3])";
    }
  }
  return text + "}";
}

TEST(PropertyTest, MutatedTextsEndInAValueOrAPositionedError) {
  // The seed is mixed with a fixed constant so this stream differs from the first test's.
  std::mt19937_64 rng(test_seed() ^ 0x9e3779b97f4a7c15ULL);
  // Hand-written starting points: the positional form, with a payload, a null payload and an
  // escaped label; and the object form, with an escaped payload string and an unlisted key that
  // must be skipped.
  std::vector<std::string> graphs = {
      R"([[["a",{"k":[1.5,-2e-3,null,true]}],["b",null]],[["a","b",1,"l\u00e9"]]])",
      R"({"nodes":[{"name":"a","payload":{"x":"\ud83d\ude00"}}],"edges":[],"other":[[{}]]})",
  };
  // Generated graphs add realistic pretty texts; each call also runs all of build_and_check's
  // assertions.
  for (int i = 0; i < 20; ++i) graphs.push_back(build_and_check(rng).text);
  for (int i = 0; i < 6000; ++i) {
    const std::string text = mutate(rng, graphs[rng() % graphs.size()]);
    SCOPED_TRACE(text);
    // Reading is followed by building, so a text that parses but names a missing node or closes a
    // cycle ends in GraphError.
    expect_clean_outcome(text, [](const std::string& t) { dag_from_serializable(dag_from_json(t)); });
  }
  for (int i = 0; i < 6000; ++i) {
    const std::string text = mutate(rng, step_metadata_text(rng));
    SCOPED_TRACE(text);
    expect_clean_outcome(text, [](const std::string& t) { parse_step_metadata_map(t); });
  }
}

}  // namespace
}  // namespace tarvel
