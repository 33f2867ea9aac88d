// The command line of the store benchmarks: each program's own options, read
// from a table, beside --pg-url URL and --dir FOLDER. Every option but a
// switch takes the argument after it as its value.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "bench_support.h"

namespace tarvel::bench {

// "--flag N": a count, raised to `min` when smaller (a value that is no
// number counts as 0).
struct IntArg {
  std::string_view flag;
  std::variant<int*, int64_t*> value;
  int64_t min = 1;
};

// "--flag", taking no value. A null target accepts the flag and ignores it:
// bench/run passes one command line to several programs.
struct SwitchArg {
  std::string_view flag;
  bool* value;
};

// "--flag TEXT". A null target accepts the flag and ignores its value.
struct TextArg {
  std::string_view flag;
  std::optional<std::string>* value;
};

struct ArgTable {
  std::vector<IntArg> ints;
  std::vector<SwitchArg> switches = {};
  std::vector<TextArg> texts = {};
};

template <class Arg>
const Arg* find_arg(const std::vector<Arg>& args, std::string_view flag) {
  for (const Arg& a : args) {
    if (a.flag == flag) return &a;
  }
  return nullptr;
}

// Reads the command line into `stores` (PostgreSQL from TARVEL_TEST_PG_URL
// unless --pg-url names a server, Redis from TARVEL_TEST_REDIS_URL unless
// --redis-url does) and the targets of `table`. On a flag it
// doesn't know, or one missing its value, prints why and returns false: the
// program then exits with status 2.
inline bool read_args(int argc, char** argv, StoreArgs& stores, const ArgTable& table) {
  if (const char* url = std::getenv("TARVEL_TEST_PG_URL"); url != nullptr && *url != '\0') stores.pg_url = url;
  if (const char* url = std::getenv("TARVEL_TEST_REDIS_URL"); url != nullptr && *url != '\0') stores.redis_url = url;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (const SwitchArg* s = find_arg(table.switches, flag)) {
      if (s->value != nullptr) *s->value = true;
      continue;
    }
    const IntArg* count = find_arg(table.ints, flag);
    const TextArg* text = find_arg(table.texts, flag);
    if (count == nullptr && text == nullptr && flag != "--pg-url" && flag != "--redis-url" &&
        flag != "--dir") {
      fmt::print(stderr, "unknown argument {}\n", flag);
      return false;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "{} needs a value\n", flag);
      return false;
    }
    const char* value = argv[++i];
    if (count != nullptr) {
      const long long n = std::strtoll(value, nullptr, 10);
      std::visit(
          [&](auto* target) {
            using T = std::remove_pointer_t<decltype(target)>;
            *target = static_cast<T>(std::clamp<long long>(n, count->min, std::numeric_limits<T>::max()));
          },
          count->value);
    } else if (text != nullptr) {
      if (text->value != nullptr) *text->value = value;
    } else if (flag == "--pg-url") {
      stores.pg_url = value;
    } else if (flag == "--redis-url") {
      stores.redis_url = value;
    } else {
      stores.dir = value;
    }
  }
  return true;
}

}  // namespace tarvel::bench
