// Thread views: the version-2 first page of a 2,000-message thread (record
// to frame, with its tokens and the feed's snapshot) and a repeated read
// with nothing changed (a delta without changes), each next to our own JSON
// writer writing that whole record once. The thread is amplified from the
// thread recorded from the real Codex (a long answer, a command with a long
// output, a patch with a long diff), and once more from its user and
// assistant messages only.
//
//   thread_view_bench [runs]
//
// Prints min, median and max of each, and the medians' ratios against the
// targets: at most 3 times the writer for the first page, 0.5 for the repeat.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "core/agent/views/frame.h"
#include "core/agent/views/thread_views.h"
#include "core/base/json.h"

namespace zarn {
namespace {

namespace bj = boost::json;
namespace json = base::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kMessages = 2000;

bj::object Thread(bool tools) {
  std::ifstream in(ZARN_RECORDED_THREAD);
  std::stringstream text;
  text << in.rdbuf();
  auto v = json::ParseObject(text.str());
  if (!v.ok()) {
    std::fprintf(stderr, "cannot read %s\n", ZARN_RECORDED_THREAD);
    std::exit(1);
  }
  bj::object record = v->at("full").as_object();
  bj::array source;
  for (const auto& m : record.at("messages").as_array()) {
    if (tools || json::str(&m, "role") != "tool") source.push_back(m);
  }
  bj::array list;
  for (size_t i = 0; i < kMessages; ++i) {
    const size_t back = kMessages - 1 - i;
    bj::object m = source[source.size() - 1 - back % source.size()].as_object();
    const std::string copy = std::to_string(back / source.size());
    m["id"] = copy + "-" + json::str(&m, "id");
    m["turnId"] = copy + "-" + json::str(&m, "turnId");
    list.push_back(std::move(m));
  }
  record["messages"] = std::move(list);
  return record;
}

using bench::Stats;

Stats Measure(int runs, const std::function<void()>& fn) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return bench::StatsOf(std::move(us));
}

void Print(const char* name, const Stats& s, const Stats& anchor, double target) {
  std::printf(
      "%-34s min %9.1f us  median %9.1f us  max %9.1f us  median/writer %.3f (target <= %.1f)\n",
      name, s.min, s.median, s.max, s.median / anchor.median, target);
}

void Run(int runs, bool tools) {
  const bj::object record = Thread(tools);
  size_t bytes = 0;
  const Stats writer = Measure(runs, [&] { bytes = json::Write(record).size(); });

  agent::ViewRegistry views;
  syncfeed::Feed feed;
  agent::FrameBuilder frames(views, feed);
  const std::string scope = "bench-scope";
  const bj::object fresh{{"syncVersion", 1}, {"nativeCursor", ""}};
  size_t frameBytes = 0;
  bj::object last;
  const Stats first = Measure(runs, [&] {
    auto f = frames.threadFrame(scope, fresh, record);
    if (!f.ok() || f->at("syncMode") != "snapshot") std::abort();
    frameBytes = json::Write(*f).size();
    last = std::move(*f);
  });
  const bj::object again{{"syncVersion", 1},
                         {"nativeCursor", ""},
                         {"streamId", last.at("streamId")},
                         {"afterSeq", last.at("eventSeq")}};
  const Stats repeat = Measure(runs, [&] {
    auto f = frames.threadFrame(scope, again, record);
    if (!f.ok() || f->at("syncMode") != "delta" || !f->at("changes").as_array().empty())
      std::abort();
  });

  std::printf("\nthread %s: %zu messages, %zu bytes of JSON; first page %zu bytes; %d runs\n",
              tools ? "with its tool rows" : "of user and assistant messages only", kMessages,
              bytes, frameBytes, runs);
  std::printf("%-34s min %9.1f us  median %9.1f us  max %9.1f us\n",
              "writer, whole record (anchor)", writer.min, writer.median, writer.max);
  Print("first page (frame, tokens, feed)", first, writer, 3.0);
  Print("repeated read, nothing changed", repeat, writer, 0.5);
}

int Main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  Run(runs, true);
  Run(runs, false);
  return 0;
}

}  // namespace
}  // namespace zarn

int main(int argc, char** argv) { return zarn::Main(argc, argv); }
