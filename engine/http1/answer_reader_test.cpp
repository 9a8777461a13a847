#include "engine/http1/answer_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::engine::http1 {
namespace {

constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();

AnswerLimits wide_limits() {
  AnswerLimits limits;
  limits.head_size = 4096;
  limits.headers = 64;
  limits.body = kAny;
  limits.answer_bytes = kAny;
  return limits;
}

AnswerOptions streamed(bool head_request = false) {
  return {.body = BodyReading::Streamed, .raw_headers = true, .head_request = head_request};
}

struct Outcome {
  AnswerState state = AnswerState::NeedMore;
  std::uint16_t status = 0;
  std::string reason;
  std::string body;
  std::string error;
};

// Feeds `wire` in the pieces `cuts` make of it (then its end), reading the
// body `out_size` bytes at a time, as a client over a socket does.
Outcome read_answer(std::string_view wire, const std::vector<std::size_t>& cuts, std::size_t out_size,
                    AnswerOptions options, AnswerLimits limits = wide_limits()) {
  AnswerReader reader(limits, options);
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    pieces.push_back(wire.substr(at, cut - at));
    at = cut;
  }
  pieces.push_back(wire.substr(at));
  std::size_t next = 0;
  const auto feed_next = [&] {
    if (next < pieces.size()) {
      const auto piece = pieces[next++];
      if (!piece.empty()) reader.feed({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
    } else {
      reader.feed_end();
    }
  };
  Outcome out;
  const auto finish = [&](AnswerState state) {
    out.state = state;
    if (state == AnswerState::Failed) out.error = reader.error().message();
    return out;
  };
  for (AnswerState state = reader.poll(); state != AnswerState::Head; state = reader.poll()) {
    if (state != AnswerState::NeedMore) return finish(state);
    feed_next();
  }
  out.status = reader.head().status;
  out.reason = reader.head().reason;
  std::vector<std::uint8_t> buf(out_size);
  for (int guard = 0; guard < 100000; ++guard) {
    const BodyPart part = reader.read_body(buf);
    if (part.size > 0) {
      out.body.append(reinterpret_cast<const char*>(buf.data()), part.size);
      continue;
    }
    if (part.state != AnswerState::NeedMore) return finish(part.state);
    feed_next();
  }
  ADD_FAILURE() << "the reader never finished";
  return out;
}

// Every way of cutting `wire` in two.
std::vector<std::vector<std::size_t>> every_cut(std::string_view wire) {
  std::vector<std::vector<std::size_t>> cuts{{}};
  for (std::size_t i = 1; i < wire.size(); ++i) cuts.push_back({i});
  std::vector<std::size_t> bytewise;
  for (std::size_t i = 1; i < wire.size(); ++i) bytewise.push_back(i);
  cuts.push_back(bytewise);
  return cuts;
}

struct BodyCase {
  std::string name;
  std::string wire;
  bool head_request = false;
  std::uint16_t status = 200;
  std::string body;
};

TEST(StreamedBodyTest, TheSameBodyWhereverTheBytesAreCut) {
  const std::vector<BodyCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", false, 200, "hello world"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "5;name=\"v\"\r\nhello\r\n1 ; x\r\n \r\n5\r\nworld\r\n0;last\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n",
       false, 200, "hello world"},
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\nuntil the end", false, 200, "until the end"},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       false, 201, "ok"},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, 204, ""},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false, 304, ""},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, 101, ""},
      {"answer to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", true, 200, ""},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, ""},
  };
  for (const auto& c : cases) {
    for (const auto& cuts : every_cut(c.wire)) {
      for (const std::size_t out_size : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
        const auto got = read_answer(c.wire, cuts, out_size, streamed(c.head_request));
        const std::string where = c.name + " cut " + std::to_string(cuts.size() == 1 ? cuts[0] : cuts.size()) +
                                  " out " + std::to_string(out_size);
        ASSERT_EQ(got.state, AnswerState::Done) << where << ": " << got.error;
        EXPECT_EQ(got.status, c.status) << where;
        EXPECT_EQ(got.body, c.body) << where;
      }
    }
  }
}

// A body with its end still to come is handed out as it arrives, not
// held back until the end.
TEST(StreamedBodyTest, BytesComeOutBeforeTheBodyEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\nfirst"},
      {"close-delimited", "HTTP/1.1 200 OK\r\n\r\nfirst"},
  };
  for (const auto& [name, wire] : cases) {
    AnswerReader reader(wide_limits(), streamed());
    reader.feed({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()});
    ASSERT_EQ(reader.poll(), AnswerState::Head) << name;
    std::vector<std::uint8_t> buf(64);
    const auto part = reader.read_body(buf);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), part.size), "first") << name;
    EXPECT_EQ(reader.read_body(buf).state, AnswerState::NeedMore) << name;
  }
}

struct FailureCase {
  std::string name;
  std::string wire;
  std::string error;
  std::size_t body_limit = kAny;
  std::string body_before = "";  // what came out before the failure
  bool exact = true;             // false: at most that, as the cuts fall
};

TEST(StreamedBodyTest, BrokenBodiesAndLimitsFail) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const AnswerTexts texts;
  const std::vector<FailureCase> cases = {
      {"short length", head + "Content-Length: 10\r\n\r\n12345", texts.mid_answer, kAny, "12345"},
      {"bad length", head + "Content-Length: 1x\r\n\r\n", "the answer's Content-Length is not a number"},
      {"length over the limit", head + "Content-Length: 11\r\n\r\nhello world", texts.too_large, 10},
      {"chunk cut short", chunked + "5\r\nhel", texts.mid_answer, kAny, "hel"},
      {"no last chunk", chunked + "5\r\nhello\r\n", texts.mid_answer, kAny, "hello"},
      {"no end of trailers", chunked + "0\r\nX: 1\r\n", texts.mid_answer},
      {"chunk end missing", chunked + "5\r\nhelloXX\r\n0\r\n\r\n", "a chunk does not end where its size says", kAny,
       "hello"},
      {"chunk size not hex", chunked + "5g\r\nhello\r\n0\r\n\r\n", "a chunk size is not a number"},
      {"chunk size empty", chunked + ";ext\r\nhello\r\n0\r\n\r\n", "a chunk size is not a number"},
      {"chunk line too long", chunked + "5;" + std::string(2000, 'e') + "\r\nhello\r\n0\r\n\r\n",
       "a chunk line is too long"},
      {"too many trailers",
       chunked + "0\r\n" +
           [] {
             std::string t;
             for (int i = 0; i < 65; ++i) t += "X: 1\r\n";
             return t;
           }() +
           "\r\n",
       "the answer has too many trailers"},
      {"chunks over the limit", chunked + "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n", texts.too_large, 10, "hello "},
      {"close-delimited over the limit", head + "\r\nhello world", texts.too_large, 10, "hello worl", false},
      {"head cut short", "HTTP/1.1 200 OK\r\nX: 1", texts.mid_answer},
      {"nothing at all", "", texts.closed_before_answer},
      {"head too large", head + "X: " + std::string(4100, 'a') + "\r\n\r\n", texts.head_too_large},
  };
  for (const auto& c : cases) {
    AnswerLimits limits = wide_limits();
    limits.body = c.body_limit;
    for (const auto& cuts : every_cut(c.wire)) {
      const auto got = read_answer(c.wire, cuts, 4096, streamed(), limits);
      ASSERT_EQ(got.state, AnswerState::Failed) << c.name << ": " << got.body;
      EXPECT_EQ(got.error, c.error) << c.name;
      if (c.exact) {
        EXPECT_EQ(got.body, c.body_before) << c.name;
      } else {
        EXPECT_TRUE(c.body_before.starts_with(got.body)) << c.name << ": " << got.body;
      }
    }
  }
}

// A whole answer and a streamed one agree on every body, and the whole
// answer still fails where its body goes past the limit.
TEST(WholeAnswerTest, AgreesWithTheStreamedBody) {
  const std::vector<std::string> wires = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=1\r\nhe\r\n3\r\nllo\r\n0\r\nT: 1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello",
  };
  for (const auto& wire : wires) {
    for (const auto& cuts : every_cut(wire)) {
      AnswerReader reader(wide_limits(), true);
      std::size_t at = 0;
      std::vector<std::size_t> ends = cuts;
      ends.push_back(wire.size());
      std::size_t next = 0;
      AnswerState state = reader.poll();
      while (state == AnswerState::NeedMore) {
        if (next < ends.size()) {
          reader.feed({reinterpret_cast<const std::uint8_t*>(wire.data()) + at, ends[next] - at});
          at = ends[next++];
        } else {
          reader.feed_end();
        }
        state = reader.poll();
      }
      ASSERT_EQ(state, AnswerState::Done) << wire;
      const auto answer = reader.take_answer();
      EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), "hello") << wire;
      EXPECT_EQ(read_answer(wire, cuts, 2, streamed()).body, "hello") << wire;
    }
  }
}

struct HeadCase {
  std::string name;
  std::string wire;
  bool raw = false;
  std::optional<std::string> value;  // of X; none: the head fails
  std::string reason_or_error;
};

TEST(AnswerHeadTest, RawHeadersKeepTheBytesTheOthersAreMadeText) {
  const AnswerTexts texts{.bad_status_line = "bad status line",
                          .folded_line = "folded",
                          .bad_header_line = "bad line",
                          .bad_header_name = "bad name",
                          .bad_header_value = "bad value"};
  const std::string ok = "HTTP/1.1 200 Fine \xff\r\n";
  const std::vector<HeadCase> cases = {
      {"raw invalid UTF-8", ok + "X:  a\xff\x01 b \r\n\r\n", true, "a\xff\x01 b", "Fine \xff"},
      {"text invalid UTF-8", ok + "X: a\xff b\r\n\r\n", false, "a\xef\xbf\xbd b", "Fine \xef\xbf\xbd"},
      {"text control byte", ok + "X: a\x01\r\n\r\n", false, std::nullopt, "bad value"},
      {"raw CR", ok + "X: a\rb\r\n\r\n", true, std::nullopt, "bad value"},
      {"raw NUL", ok + std::string("X: a\0b\r\n\r\n", 10), true, std::nullopt, "bad value"},
      {"raw NUL in the reason", std::string("HTTP/1.1 200 a\0b\r\n\r\n", 20), true, std::nullopt, "bad status line"},
      {"text NUL in the reason", std::string("HTTP/1.1 200 a\0b\r\nX: 1\r\n\r\n", 26), false, "1",
       std::string("a\0b", 3)},
      {"folded", ok + "X: 1\r\n  more\r\n\r\n", true, std::nullopt, "folded"},
      {"no colon", ok + "X 1\r\n\r\n", true, std::nullopt, "bad line"},
      {"empty name", ok + ": 1\r\n\r\n", true, std::nullopt, "bad name"},
      {"space in name", ok + "X Y: 1\r\n\r\n", false, std::nullopt, "bad name"},
      {"no reason", "HTTP/1.0 404\r\nX: 1\r\n\r\n", true, "1", ""},
      {"bad version", "HTTP/2.0 200 OK\r\n\r\n", true, std::nullopt, "bad status line"},
      {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", true, std::nullopt, "bad status line"},
  };
  for (const auto& c : cases) {
    for (const auto& cuts : every_cut(c.wire)) {
      AnswerReader reader(wide_limits(), AnswerOptions{.body = BodyReading::None, .raw_headers = c.raw}, texts);
      std::size_t at = 0;
      for (const std::size_t cut : cuts) {
        reader.feed({reinterpret_cast<const std::uint8_t*>(c.wire.data()) + at, cut - at});
        at = cut;
        if (reader.poll() != AnswerState::NeedMore) break;
      }
      if (reader.poll() == AnswerState::NeedMore) {
        reader.feed({reinterpret_cast<const std::uint8_t*>(c.wire.data()) + at, c.wire.size() - at});
      }
      const auto state = reader.poll();
      if (!c.value) {
        ASSERT_EQ(state, AnswerState::Failed) << c.name;
        EXPECT_EQ(reader.error().message(), c.reason_or_error) << c.name;
        continue;
      }
      ASSERT_EQ(state, AnswerState::Head)
          << c.name << ": " << (state == AnswerState::Failed ? reader.error().message() : "");
      EXPECT_EQ(find_header(reader.head().headers, "x"), c.value) << c.name;
      EXPECT_EQ(reader.head().reason, c.reason_or_error) << c.name;
      EXPECT_EQ(reader.head().head_length, c.wire.size()) << c.name;
    }
  }
}

TEST(AnswerHeadTest, InformationalAnswersPastTheLimit) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string wire = interim + interim + interim + "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    std::size_t limit;
    bool past_limit_is_answer;
    std::optional<std::uint16_t> status;  // none: fails
  };
  const std::vector<Case> cases = {
      {8, false, 200}, {3, false, 200}, {2, false, std::nullopt},
      {2, true, 100},  {0, true, 100},  {0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    AnswerLimits limits = wide_limits();
    limits.informational = c.limit;
    AnswerReader reader(
        limits, AnswerOptions{.body = BodyReading::None, .informational_past_limit_is_answer = c.past_limit_is_answer});
    reader.feed({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()});
    const auto state = reader.poll();
    if (!c.status) {
      ASSERT_EQ(state, AnswerState::Failed) << c.limit;
      EXPECT_EQ(reader.error().message(), "the answer never gets past 1xx");
      continue;
    }
    ASSERT_EQ(state, AnswerState::Head) << c.limit;
    EXPECT_EQ(reader.head().status, *c.status) << c.limit;
  }
}

}  // namespace
}  // namespace vexo::engine::http1
