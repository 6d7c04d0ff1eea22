// Shared pieces of the thread model's tests: the recorded Codex session in
// testdata/live-turns.jsonl and small builders. Only for tests.
//
// live-turns.jsonl is what Codex 0.177.3 wrote on stdout during one thread
// with five turns against the fake model server ("#TURN <prompt>" lines
// mark where each turn/start was sent; "#TURNS" the closing
// thread/turns/list and thread/read replies): a streamed answer, a command
// with output, an added file, a command approval the client refused with
// -32601, and a turn interrupted mid-answer.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/session/internal/thread.h"
#include "tests/support/test_support.h"

namespace zarn::session::thread_testing {

struct Section {
  std::string title;               // the text after "#TURN ", or "" before the first
  std::vector<std::string> lines;  // the raw lines Codex wrote
};

inline std::vector<Section> LiveSections() {
  std::string all = zarn::testing::ReadFile(zarn::testing::SourceDir() + "/core/session/testdata/live-turns.jsonl");
  std::vector<Section> out(1);
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    std::string line = all.substr(start, nl - start);
    start = nl + 1;
    if (line.rfind("#TURN ", 0) == 0) {
      out.push_back(Section{line.substr(6), {}});
    } else if (line == "#TURNS") {
      out.push_back(Section{"#TURNS", {}});
    } else if (!line.empty()) {
      out.back().lines.push_back(line);
    }
  }
  return out;
}

inline boost::json::object Parsed(const std::string& line) {
  auto v = base::json::ParseObject(line);
  EXPECT_TRUE(v.ok()) << line;
  return v.ok() ? *v : boost::json::object();
}

// The reply to our request `id` in the recording.
inline boost::json::object LiveReply(int64_t id) {
  for (const Section& s : LiveSections()) {
    for (const std::string& line : s.lines) {
      boost::json::object o = Parsed(line);
      if (!o.contains("method") && base::json::number(&o, "id") == id) return o["result"].as_object();
    }
  }
  ADD_FAILURE() << "no reply " << id;
  return {};
}

// The recorded thread/start reply's thread object (request 2).
inline boost::json::object LiveThread() { return LiveReply(2).at("thread").as_object(); }
// The recorded thread/turns/list reply, newest turn first (request 9).
inline boost::json::array LiveTurnsNewestFirst() { return LiveReply(9).at("data").as_array(); }

inline std::string Text(const boost::json::object& o, std::string_view key) { return base::json::str(&o, key); }

// The message record with this id in a record with messages; fails when absent.
inline boost::json::object MessageById(const ThreadRecord& r, const std::string& id) {
  for (const Message& m : r.messages) {
    if (Text(*m, "id") == id) return *m;
  }
  ADD_FAILURE() << "no message " << id;
  return {};
}

// A turn object with the given id and Codex status.
inline boost::json::object Turn(const std::string& id, const std::string& status,
                                boost::json::array items = {}) {
  return boost::json::object{{"id", id}, {"status", status}, {"items", std::move(items)},
                             {"startedAt", 1'700'000'000}};
}

}  // namespace zarn::session::thread_testing
