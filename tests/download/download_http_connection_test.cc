/*
 * Drives a DownloadHttpConnection mostly against a scripted server run by the test, and checks
 * what the reader gets back: the result, the bytes, and the recorded error kind and code. The
 * usual path is that a Download points its settings at the server's port, init hands its context
 * and settings to the connection, a send call starts the request, and readAll or readChunk drains
 * the answer. A send call that returns true says only that the request got under way, so a bad
 * status, range or length is looked for after reading. Expected outcomes sit largely in case
 * tables, and a row that needs a server gets a new server and connection, so no state crosses
 * rows.
 */
#include "download/download_http_connection.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/retry_policy.h"
#include "tests/download/support/connection_support.h"
#include "tests/download/test_support.h"
#include "tests/support/gzip_body.h"

namespace dle {
namespace {

using namespace connsupport;

// Small reads by default: the connection must hand a body over in many pieces.
Body readAll(DownloadHttpConnection& c, uint32_t chunk = 4096) {
  // The qualified name matters: a bare readAll here would find this wrapper first and call itself
  // without end.
  return connsupport::readAll(c, chunk);
}

// --- pure helpers ---------------------------------------------------------------------------

TEST(DownloadHttpConnectionUrl, PortAndEscapes) {
  // The port appears only when it is not the scheme's default: 80 with http and 443 with https
  // vanish, while http on 443 keeps ":443". Escapes are normalised, not escaped twice: "a%20b/c
  // d.zip" becomes "a%20b/c%20d.zip", never "a%2520b", and "%2F" in the query comes out as a plain
  // slash.
  struct Case {
    uint32_t secure;
    uint32_t port;
    std::string path;
    std::string want;
  } cases[] = {
      {0, 80, "dir/file.zip", "http://example.test/dir/file.zip"},
      {1, 443, "file.zip", "https://example.test/file.zip"},
      {1, 8080, "file.zip", "https://example.test:8080/file.zip"},
      {0, 443, "f", "http://example.test:443/f"},
      // an escape already present stays single; a raw blank is escaped
      {0, 80, "a%20b/c d.zip", "http://example.test/a%20b/c%20d.zip"},
      {0, 80, "q.zip?x=1&y=%2F", "http://example.test/q.zip?x=1&y=/"},
      {0, 80, "100%25.zip", "http://example.test/100%25.zip"},
  };
  for (const auto& c : cases) {
    DownloadSettings s;
    s.host = "example.test";
    s.isSecure = c.secure;
    s.port = c.port;
    s.path = c.path;
    HttpContext ctx(&s);
    // No init here: defaultUrl must work from what the constructor was given.
    DownloadHttpConnection conn(&ctx, &s);
    EXPECT_EQ(conn.defaultUrl(), c.want) << c.path;
  }
}

// The whole text must be decimal digits, so signs, blanks, separators and exponents are refused,
// while a leading zero is allowed ("02" is 2). The two large rows test different limits:
// 99999999999999999999 does not fit in 64 bits, so a parser that wraps would be caught, while
// 1125899906842625 is 2^50 + 1 and fits, yet is still refused.
TEST(DownloadHttpConnectionParse, ContentLengthIsStrict) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"2", true, 2},
      {"02", true, 2},
      {"1048576", true, 1048576},
      {"-1", false, 0},
      {"1,024", false, 0},
      {"1.024", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"1e3", false, 0},
      {"", false, 0},
      {"99999999999999999999", false, 0},
      {"1125899906842625", false, 0},  // beyond 1 PiB
  };
  for (const auto& c : cases) {
    // 77 is not among the expected values, so a parser that returns true without storing a number
    // fails the value check.
    uint64_t v = 77;
    EXPECT_EQ(DownloadHttpConnection::parseContentLength(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(DownloadHttpConnectionParse, ContentRange) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t first, last;
  } cases[] = {
      {"bytes 0-9/100", true, 0, 9},  {"bytes 98-99/*", true, 98, 99}, {"bytes 0-9/5", false, 0, 0},
      {"bytes 9-0/100", false, 0, 0}, {"bytes */100", false, 0, 0},    {"0-9/100", false, 0, 0},
      {"bytes 0-9", false, 0, 0},     {"bytes -1-9/100", false, 0, 0},
  };
  for (const auto& c : cases) {
    uint64_t f = 0, l = 0;
    EXPECT_EQ(DownloadHttpConnection::parseContentRange(c.text, f, l), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(f, c.first);
      EXPECT_EQ(l, c.last);
    }
  }
}

// init is left out on purpose. Both calls must return false at once, and the code stays 0 because
// there is neither an HTTP status nor an errno to report.
TEST(DownloadHttpConnection, NotInitialisedRefusesEverything) {
  Download d(1, "f");
  DownloadHttpConnection c(&d.context, &d.settings);
  uint64_t size = 1;
  EXPECT_FALSE(c.getRemoteFileSize(size));
  EXPECT_EQ(lastError(c).kind, ERROR_HTTP_NOT_INITIALISED);
  EXPECT_FALSE(c.sendFullRequest());
  EXPECT_EQ(lastError(c).kind, ERROR_HTTP_NOT_INITIALISED);
  EXPECT_EQ(lastError(c).code, 0);
}

// --- statuses and their kinds -----------------------------------------------------------------

TEST(DownloadHttpConnectionStatus, ErrorStatusesMapToKindsAndNeverDeliverTheirBody) {
  const std::string secretBody(3000, 'S');
  // The kind depends on the two settings as well as the status. A 408 is a timeout by default, a
  // back-off with singleStreamActive, and fatal once noRetryActive is set too, so noRetryActive
  // wins. A 429 is the reverse of lenient: fatal by default, and a back-off only over a single
  // stream.
  struct Case {
    int status;
    bool single;
    bool noRetry;
    int kind;
  } cases[] = {
      {401, false, false, ERROR_HTTP_CLIENT_AUTHENTICATION},
      {404, false, false, ERROR_HTTP_BAD_URL},
      {407, false, false, ERROR_HTTP_PROXY_AUTHENTICATION},
      {408, false, false, ERROR_HTTP_TIMEOUT},
      {408, true, false, ERROR_HTTP_BACKOFF},
      {408, true, true, ERROR_HTTP_FATAL},
      {429, false, false, ERROR_HTTP_FATAL},
      {429, true, false, ERROR_HTTP_BACKOFF},
      {503, false, false, ERROR_HTTP_INTERMITTENT},
      {504, false, false, ERROR_HTTP_INTERMITTENT},
      {503, true, false, ERROR_HTTP_BACKOFF},
      {503, false, true, ERROR_HTTP_FATAL},
      {500, false, false, ERROR_HTTP_FATAL},
      {207, false, false, ERROR_HTTP_FATAL},
      {302, false, false, ERROR_HTTP_FATAL},  // a redirect without a target is not followed
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const ScriptedRequest&, ScriptedConnection& conn) {
      conn.send(httpAnswer(c.status, "X", {}, secretBody));
    });
    Download d(server.port, "file.bin");
    d.settings.singleStreamActive = c.single;
    d.settings.noRetryActive = c.noRetry;
    // Declared after d and so destroyed before it, which keeps the pointers into d valid for the
    // connection's whole life.
    DownloadHttpConnection conn(&d.context, &d.settings);
    ASSERT_TRUE(conn.init(&d.context, &d.settings));
    // True even though the server answers with an error status; the status comes to light only in
    // the reads below.
    ASSERT_TRUE(conn.sendFullRequest());
    // The buffer is filled with Z and the error body with S, so a body byte written into the
    // buffer but not counted in got would still show in the first 16 bytes.
    std::vector<char> buf(8192, 'Z');
    uint32_t got = 0;
    int result = DownloadHttpConnection::kReadMore;
    uint64_t delivered = 0;
    // The cap on rounds ends a connection that keeps asking for more; result is then still
    // kReadMore and fails the check below. Adding up got on each round catches a piece of body
    // handed out before the error is reported.
    for (int i = 0; i < 3000 && result == DownloadHttpConnection::kReadMore; ++i) {
      result = conn.readChunk(buf.data(), got, static_cast<uint32_t>(buf.size()));
      delivered += got;
    }
    EXPECT_EQ(result, DownloadHttpConnection::kReadError) << c.status;
    EXPECT_EQ(delivered, 0u) << c.status;
    EXPECT_EQ(std::string(buf.data(), 16), std::string(16, 'Z')) << c.status;
    HttpErrorRecord e = lastError(conn);
    EXPECT_EQ(e.kind, c.kind) << c.status << " single=" << c.single << " noRetry=" << c.noRetry;
    EXPECT_EQ(e.code, c.status);
  }
}

// With singleStreamActive a 503 is a back-off, and Retry-After decides whether the wait is
// acceptable. 30 under a limit of 60 stays a back-off; 120 over 60 turns fatal but is still
// recorded as 120; the same 120 under a limit of 200 is a back-off again. A missing, negative or
// date-form value counts as 0 seconds and leaves the back-off in place.
TEST(DownloadHttpConnectionStatus, RetryAfterOnBackoff) {
  struct Case {
    std::string retryAfter;
    uint32_t max;
    int kind;
    uint32_t seconds;
  } cases[] = {
      {"30", 60, ERROR_HTTP_BACKOFF, 30},
      {"120", 60, ERROR_HTTP_FATAL, 120},
      {"120", 200, ERROR_HTTP_BACKOFF, 120},
      {"", 60, ERROR_HTTP_BACKOFF, 0},
      {"-5", 60, ERROR_HTTP_BACKOFF, 0},  // garbage is no Retry-After, never a huge wait
      {"Thu, 01 Jan 1970 00:00:00 GMT", 60, ERROR_HTTP_BACKOFF, 0},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const ScriptedRequest&, ScriptedConnection& conn) {
      std::vector<std::pair<std::string, std::string>> h;
      if (!c.retryAfter.empty()) h.emplace_back("Retry-After", c.retryAfter);
      conn.send(httpAnswer(503, "Busy", h, "busy"));
    });
    Download d(server.port, "f");
    d.settings.singleStreamActive = true;
    d.settings.maxRetryAfterActive = c.max;
    DownloadHttpConnection conn(&d.context, &d.settings);
    conn.init(&d.context, &d.settings);
    ASSERT_TRUE(conn.sendFullRequest());
    Body b = readAll(conn);
    EXPECT_EQ(b.result, DownloadHttpConnection::kReadError);
    EXPECT_TRUE(b.data.empty());
    HttpErrorRecord e = lastError(conn);
    EXPECT_EQ(e.kind, c.kind) << c.retryAfter;
    EXPECT_EQ(e.retryAfterSeconds, c.seconds) << c.retryAfter;
  }
}

TEST(DownloadHttpConnectionStatus, HeadAnswered404StillReportsTrueWithKind6) {
  ScriptedServer server([](const ScriptedRequest&, ScriptedConnection& conn) {
    conn.send(httpAnswer(404, "Not Found", {}, ""));
  });
  Download d(server.port, "missing");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  // A 404 is still a completed exchange, so this call returns true and the refusal is visible only
  // in the error record. getRemoteFileSize, which needs a usable answer, turns the same status
  // into false.
  EXPECT_TRUE(conn.createAndSendRequest("missing"));
  EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_BAD_URL);
  uint64_t size = 5;
  EXPECT_FALSE(conn.getRemoteFileSize(size));
}

// --- ranges -----------------------------------------------------------------------------------

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Steps through the alphabet by 7 (a, h, o, v, c, ...) and repeats every 26 bytes. Data taken
  // from a wrong offset therefore differs unless the shift is a multiple of 26; the 100-byte shift
  // used in the range test is not.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Asks for bytes 100-299 of a 1000-byte file, 200 bytes since both ends count, and varies the
// answer. Where the headers already show the fault, not one byte may be delivered. With kShort and
// kLongChunked the headers look right and the fault appears only while reading, so some correct
// bytes may already have gone out.
TEST(DownloadHttpConnectionRange, OnlyTheExactRequestedRangeIsData) {
  const std::string file = pattern(1000);
  enum Mode {
    kGood,
    kWhole200,
    kOtherRange,
    kNoContentRange,
    kWrongLength,
    kForeignETag,
    kSameETag,
    kShort,
    kLongChunked
  };
  struct Case {
    Mode mode;
    int result;
    int kind;
  } cases[] = {
      {kGood, DownloadHttpConnection::kReadFinished, ERROR_HTTP_NONE},
      {kWhole200, DownloadHttpConnection::kReadError, ERROR_HTTP_RANGE_NOT_HONOURED},
      {kOtherRange, DownloadHttpConnection::kReadError, ERROR_HTTP_RANGE_NOT_HONOURED},
      {kNoContentRange, DownloadHttpConnection::kReadError, ERROR_HTTP_RANGE_NOT_HONOURED},
      {kWrongLength, DownloadHttpConnection::kReadError, ERROR_HTTP_PARSE_FAILURE},
      {kForeignETag, DownloadHttpConnection::kReadError, ERROR_HTTP_ETAG_MISMATCH},
      {kSameETag, DownloadHttpConnection::kReadFinished, ERROR_HTTP_NONE},
      {kShort, DownloadHttpConnection::kReadError, ERROR_HTTP_CONNECTION_ERR},
      {kLongChunked, DownloadHttpConnection::kReadError, ERROR_HTTP_PARSE_FAILURE},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const ScriptedRequest& req, ScriptedConnection& conn) {
      // substr takes an offset and a length, while the header names the first and last byte: 100
      // and 200 here are the same piece as 100-299 below.
      const std::string part = file.substr(100, 200);
      const std::string range = "bytes 100-299/1000";
      switch (c.mode) {
        case kGood: conn.send(httpAnswer(206, "Partial", {{"Content-Range", range}}, part)); break;
        // HTTP lets a server ignore Range and send the whole file with 200. Taken as data, its
        // byte 0 would land where byte 100 belongs.
        case kWhole200: conn.send(httpAnswer(200, "OK", {}, file)); break;
        // The body has the expected 200 bytes, so only the Content-Range header reveals that they
        // are the wrong ones.
        case kOtherRange:
          conn.send(httpAnswer(206, "Partial", {{"Content-Range", "bytes 0-199/1000"}},
                               file.substr(0, 200)));
          break;
        case kNoContentRange: conn.send(httpAnswer(206, "Partial", {}, part)); break;
        // The answer agrees with itself, 150 bytes announced and 150 sent. The fault shows only
        // when Content-Length is compared with the 200 bytes that Content-Range promises.
        case kWrongLength:
          conn.send(httpAnswer(206, "Partial",
                               {{"Content-Range", range}, {"Content-Length", "150"}},
                               part.substr(0, 150), false));
          break;
        case kForeignETag:
          conn.send(
              httpAnswer(206, "Partial", {{"Content-Range", range}, {"ETag", "\"v2\""}}, part));
          break;
        case kSameETag:
          conn.send(
              httpAnswer(206, "Partial", {{"Content-Range", range}, {"ETag", "\"v1\""}}, part));
          break;
        case kShort:
          conn.send(httpAnswer(206, "Partial",
                               {{"Content-Range", range}, {"Content-Length", "200"}},
                               part.substr(0, 120), false));
          // Closing makes the missing 80 bytes a broken connection, recorded as
          // ERROR_HTTP_CONNECTION_ERR. An open but silent connection would end as a timeout
          // instead.
          conn.close();
          break;
        // A chunked body announces no total length, so the 60 bytes too many cannot be seen in the
        // headers; the reader must count against the range. Chunk sizes are hexadecimal: 260 is
        // sent as "104".
        case kLongChunked: {
          std::string body = file.substr(100, 260);
          char size[32];
          snprintf(size, sizeof size, "%zx\r\n", body.size());
          conn.send(httpAnswer(206, "Partial",
                               {{"Content-Range", range}, {"Transfer-Encoding", "chunked"}}, "",
                               false) +
                    size + body + "\r\n0\r\n\r\n");
          break;
        }
      }
      (void)req;
    });
    Download d(server.port, "file.bin");
    // The tag that the answer's ETag is held against, quotes included. "v2" is a mismatch and "v1"
    // passes; an answer without an ETag, as in kGood, passes too.
    d.context.setDownloadETag("\"v1\"");
    DownloadHttpConnection conn(&d.context, &d.settings);
    conn.init(&d.context, &d.settings);
    ASSERT_TRUE(conn.sendRangeRequest(100, 299));
    // Reads of 64 bytes split the 200-byte range into at least four pieces, so the checks must
    // hold across reads and not just on the first.
    Body b = readAll(conn, 64);
    EXPECT_EQ(b.result, c.result) << "mode " << c.mode;
    EXPECT_EQ(lastError(conn).kind, c.kind) << "mode " << c.mode;
    if (c.result == DownloadHttpConnection::kReadFinished) {
      EXPECT_EQ(b.data, file.substr(100, 200)) << "mode " << c.mode;
    } else if (c.mode != kShort && c.mode != kLongChunked) {
      EXPECT_TRUE(b.data.empty()) << "mode " << c.mode;
    } else {
      // What was delivered is a true prefix of the range, never beyond it.
      EXPECT_LE(b.data.size(), 200u);
      EXPECT_EQ(b.data, file.substr(100, b.data.size())) << "mode " << c.mode;
    }
    auto reqs = server.requests();
    // Stops here when nothing was recorded, since reqs[0] on an empty list is undefined.
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].headers["range"], "bytes=100-299");
  }
}

// 30000 of 100000 promised bytes are sent before the reset. How many of them reach the reader
// depends on timing, so the test asks only for a true prefix that is shorter than the file,
// together with the error.
TEST(DownloadHttpConnectionRange, ResetMidBodyIsAConnectionError) {
  const std::string file = pattern(100000);
  ScriptedServer server([&](const ScriptedRequest&, ScriptedConnection& conn) {
    conn.send(httpAnswer(206, "Partial",
                         {{"Content-Range", "bytes 0-99999/100000"}, {"Content-Length", "100000"}},
                         file.substr(0, 30000), false));
    // Gives the bytes time to travel, since a TCP reset can throw away data that is still on its
    // way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    conn.reset();
  });
  Download d(server.port, "f");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  ASSERT_TRUE(conn.sendRangeRequest(0, 99999));
  Body b = readAll(conn);
  EXPECT_EQ(b.result, DownloadHttpConnection::kReadError);
  EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_CONNECTION_ERR);
  EXPECT_LT(b.data.size(), file.size());
  EXPECT_EQ(b.data, file.substr(0, b.data.size()));
}

// One way for a server to go silent. The rows set afterHead only for a GET, as answerStarted is
// checked only on that path.
struct SilenceCase {
  const char* name;
  bool head;       // the HEAD of the size request, else a GET
  bool afterHead;  // the answer's head comes, then nothing
};

// Catches: a connection that hears nothing reported as a passing timeout, which the engine
// retried a dozen times (22 minutes for a silent service) instead of counting it as hung.
TEST(DownloadHttpConnectionSilence, NothingWithinTheBoundIsAHungConnection) {
  const SilenceCase cases[] = {{"GetWithoutAnswer", false, false},
                               {"GetStoppedAfterHead", false, true},
                               {"HeadWithoutAnswer", true, false}};
  for (const SilenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const ScriptedRequest&, ScriptedConnection& conn) {
      if (c.afterHead) conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      // Much longer than the client's limits of one second, so the client has to give up first.
      // The callback can name server inside its own initialiser because it is captured by
      // reference and not used until a request arrives, after construction.
      conn.stall(std::chrono::seconds(60), server.stopping);
    });
    Download d(server.port, "f");
    // GETs are bounded by stallSeconds and the size request by headMs. Both are set to one second,
    // in different units, so that every row runs out quickly.
    d.context.timeouts.stallSeconds = 1;
    d.context.timeouts.headMs = 1000;
    DownloadHttpConnection conn(&d.context, &d.settings);
    conn.init(&d.context, &d.settings);
    auto began = Clock::now();
    if (c.head) {
      uint64_t size = 0;
      EXPECT_FALSE(conn.getRemoteFileSize(size));
    } else {
      ASSERT_TRUE(conn.sendFullRequest());
      EXPECT_EQ(readAll(conn).result, DownloadHttpConnection::kReadError);
      // Tells the two silent GETs apart: true once the head has come, false when nothing came at
      // all.
      EXPECT_EQ(conn.answerStarted(), c.afterHead);
    }
    // Loose enough for a slow machine, yet below the server's 60-second stall, so a client that
    // merely waits for the server to let go fails here.
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
    EXPECT_TRUE(isHungRecord(lastError(conn)))
        << lastError(conn).kind << " " << lastError(conn).code;
  }
}

// Ten of 1000 bytes arrive before the silence, so the stall limit must also run in the middle of a
// body and not just while waiting for the first byte.
TEST(DownloadHttpConnectionRange, StalledBodyTimesOut) {
  ScriptedServer server([&](const ScriptedRequest&, ScriptedConnection& conn) {
    conn.send(httpAnswer(206, "Partial",
                         {{"Content-Range", "bytes 0-999/1000"}, {"Content-Length", "1000"}},
                         std::string(10, 'x'), false));
    conn.stall(std::chrono::seconds(60), server.stopping);
  });
  Download d(server.port, "f");
  d.context.timeouts.stallSeconds = 1;
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  ASSERT_TRUE(conn.sendRangeRequest(0, 999));
  auto began = Clock::now();
  Body b = readAll(conn);
  EXPECT_EQ(b.result, DownloadHttpConnection::kReadError);
  EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_TIMEOUT);
  // The kind alone does not say who gave up: a server's own 408 is also recorded as
  // ERROR_HTTP_TIMEOUT, with 408 as its code.
  EXPECT_EQ(lastError(conn).code, kHungSegmentCode);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
}

// --- HEAD, size, probe ------------------------------------------------------------------------

TEST(DownloadHttpConnectionHead, ContentLengthMustBeAPlainNumber) {
  struct Case {
    std::string length;
    bool ok;
    uint64_t size;
  } cases[] = {
      {"123456", true, 123456},
      {"1,024", false, 0},
      {"-5", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const ScriptedRequest&, ScriptedConnection& conn) {
      // Written out by hand because the length text is the thing under test. The answer to a HEAD
      // ends at the blank line, so no body follows even when 123456 bytes are announced.
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + c.length + "\r\nETag: \"e1\"\r\n\r\n");
    });
    Download d(server.port, "f");
    DownloadHttpConnection conn(&d.context, &d.settings);
    conn.init(&d.context, &d.settings);
    uint64_t size = 7;
    EXPECT_EQ(conn.getRemoteFileSize(size), c.ok) << c.length;
    if (c.ok) {
      EXPECT_EQ(size, c.size);
    } else {
      // A bad length fails the size request as a whole; it must not turn into a size of 0, or into
      // 1 read from the start of "1,024".
      EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_PARSE_FAILURE) << c.length;
    }
    // at throws when no request was recorded, where [] would be undefined.
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
  }
}

TEST(DownloadHttpConnectionHead, SilentServerTimesOut) {
  ScriptedServer server([&](const ScriptedRequest&, ScriptedConnection& conn) {
    conn.stall(std::chrono::seconds(60), server.stopping);
  });
  Download d(server.port, "f");
  // Milliseconds, unlike stallSeconds. Half a second against a 60-second stall means that only a
  // limit on the client's side can end the call in time.
  d.context.timeouts.headMs = 500;
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  uint64_t size = 0;
  auto began = Clock::now();
  EXPECT_FALSE(conn.getRemoteFileSize(size));
  EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_TIMEOUT);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
}

// A HEAD is answered with "Accept-Ranges: bytes" in every mode, yet only k206 counts as supported:
// the header is no proof, and an actual range request must come back right. For a size of 500 that
// answer holds the last two bytes, 498-499.
TEST(DownloadHttpConnectionProbe, ByteRangeSupport) {
  const std::string file = pattern(500);
  enum Mode { k206, k200, kLeadingZero, kStall };
  struct Case {
    Mode mode;
    bool supported;
  } cases[] = {{k206, true}, {k200, false}, {kLeadingZero, false}, {kStall, false}};
  for (const auto& c : cases) {
    ScriptedServer server([&](const ScriptedRequest& req, ScriptedConnection& conn) {
      if (req.method == "HEAD") {
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 500\r\nAccept-Ranges: bytes\r\n\r\n");
        return;
      }
      switch (c.mode) {
        case k206:
          conn.send(
              httpAnswer(206, "P", {{"Content-Range", "bytes 498-499/500"}}, file.substr(498)));
          break;
        case k200: conn.send(httpAnswer(200, "OK", {}, file)); break;
        // Exactly two bytes are sent and parseContentLength reads "02" as 2, so the probe is
        // stricter about the spelling than the parser is.
        case kLeadingZero:
          conn.send(httpAnswer(206, "P",
                               {{"Content-Range", "bytes 498-499/500"}, {"Content-Length", "02"}},
                               file.substr(498), false));
          break;
        case kStall:
          conn.stall(std::chrono::seconds(60), server.stopping);
          conn.close();
          break;
      }
    });
    auto d = std::make_unique<Download>(server.port, "f");
    // Short only where it runs out: a probe that a loaded machine answers late is no fault.
    if (c.mode == kStall) d->context.timeouts.probeMs = 300;
    // Kept on the heap so that the stall case can drop the client before the test ends: conn
    // first, because it was given pointers into d.
    auto conn = std::make_unique<DownloadHttpConnection>(&d->context, &d->settings);
    conn->init(&d->context, &d->settings);
    auto began = Clock::now();
    EXPECT_EQ(conn->isByteRangeSupported(500, true), c.supported) << "mode " << c.mode;
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
    // Told apart: a server without ranges is used over one stream, a silent one is dead.
    EXPECT_EQ(conn->probeEndedSilent(), c.mode == kStall) << "mode " << c.mode;
    if (c.mode == kStall) {
      // Each timed-out probe is a hung connection, retried with a fresh request until the hang
      // limit, and no further. Once the client is gone, every request it sent has been read
      // when the server has read each of its connections to the end.
      EXPECT_TRUE(isHungRecord(lastError(*conn)));
      conn.reset();
      d.reset();
      ASSERT_TRUE(server.waitUntilDrained());
      int gets = 0;
      // Adds 1 for a GET and 0 for a HEAD, so only probes are counted.
      for (const auto& r : server.requests()) gets += r.method == "GET";
      // The limit counts attempts, not repeats: the first probe is one of them.
      EXPECT_EQ(gets, RetryPolicy::kHungLimit);
    }
  }
}

// One byte cannot be split into ranges, so the answer is true without a GET being spent on it.
TEST(DownloadHttpConnectionProbe, TinyFileNeedsNoProbe) {
  ScriptedServer server([](const ScriptedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n");
  });
  Download d(server.port, "f");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  EXPECT_TRUE(conn.isByteRangeSupported(1, true));
  for (const auto& r : server.requests()) EXPECT_EQ(r.method, "HEAD");
}

// --- headers, cookies, gzip, redirects --------------------------------------------------------

TEST(DownloadHttpConnectionHeaders, RequestHeadersCookiesAndRawGzip) {
  const std::string gz = trelltest::gzipped(std::string(5000, 'g'));
  ScriptedServer server([&](const ScriptedRequest& req, ScriptedConnection& conn) {
    if (req.method == "HEAD") {
      // The HEAD's length of 10 cannot be that of the gzip body, whose own header and trailer take
      // 18 bytes. The GET still finishes, so its body is not held against the earlier size.
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nSet-Cookie: sid=abc; Path=/\r\n\r\n");
    } else {
      conn.send(httpAnswer(200, "OK", {{"Content-Encoding", "gzip"}}, gz));
    }
  });
  Download d(server.port, "f.gz");
  d.settings.userAgent = "TestAgent/1";
  // A repeated name keeps its last value: the server must see "k2" for x-api-key.
  d.settings.requestHeaders = std::vector<HTTPHeader>{
      {"x-api-key", "k1"}, {"Accept-Encoding", "gzip"}, {"x-api-key", "k2"}};
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  uint64_t size = 0;
  ASSERT_TRUE(conn.getRemoteFileSize(size));
  EXPECT_EQ(d.context.lastCookie(), "sid=abc; Path=/");
  ASSERT_TRUE(conn.sendFullRequest());
  Body b = readAll(conn);
  EXPECT_EQ(b.result, DownloadHttpConnection::kReadFinished);
  EXPECT_EQ(b.data, gz);  // the engine inflates later; the connection hands the raw body on
  std::string encoding;
  conn.getResponseHeader("Content-Encoding", encoding);
  EXPECT_EQ(encoding, "gzip");
  auto reqs = server.requests();
  // One HEAD and one GET; the checks below index the second, so the count has to be right first.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].headers["user-agent"], "TestAgent/1");
  EXPECT_EQ(reqs[1].headers["x-api-key"], "k2");
  EXPECT_EQ(reqs[1].headers["accept-encoding"], "gzip");
  // The context keeps the whole Set-Cookie line, but a request sends back only the name and value,
  // without the path.
  EXPECT_EQ(reqs[1].headers["cookie"], "sid=abc");
  EXPECT_EQ(reqs[1].headers.count("referer"), 0u);
}

TEST(DownloadHttpConnectionHeaders, RedirectsAreFollowedAndLoopsReported) {
  ScriptedServer server([](const ScriptedRequest& req, ScriptedConnection& conn) {
    if (req.target == "/old") {
      // The redirect's own body, "moved", must not turn up in front of "payload".
      conn.send(httpAnswer(302, "Found", {{"Location", "/new"}}, "moved"));
    } else if (req.target == "/new") {
      conn.send(httpAnswer(200, "OK", {}, "payload"));
    } else {
      // Any other target is sent to /loop, so /loop points at itself and only the connection's own
      // limit can end the chain.
      conn.send(httpAnswer(302, "Found", {{"Location", "/loop"}}, ""));
    }
  });
  {
    Download d(server.port, "old");
    DownloadHttpConnection conn(&d.context, &d.settings);
    conn.init(&d.context, &d.settings);
    ASSERT_TRUE(conn.sendFullRequest());
    Body b = readAll(conn);
    EXPECT_EQ(b.result, DownloadHttpConnection::kReadFinished);
    EXPECT_EQ(b.data, "payload");
  }
  {
    Download d(server.port, "loop");
    DownloadHttpConnection conn(&d.context, &d.settings);
    conn.init(&d.context, &d.settings);
    ASSERT_TRUE(conn.sendFullRequest());
    Body b = readAll(conn);
    EXPECT_EQ(b.result, DownloadHttpConnection::kReadError);
    EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_REDIRECTION_LOOP);
  }
}

TEST(DownloadHttpConnectionErrors, MalformedContentLengthOnAGetDeliversNothing) {
  // The status is 200 and body bytes follow, so a lenient parser would find data to deliver.
  // "1,024" even matches the 1024 bytes sent, and "12abc" catches a parser that stops at the first
  // non-digit and takes 12.
  for (std::string length : {"1,024", "-5", "12abc", "99999999999999999999"}) {
    ScriptedServer server([&](const ScriptedRequest&, ScriptedConnection& conn) {
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" +
                std::string(1024, 'b'));
      conn.close();
    });
    Download d(server.port, "f");
    DownloadHttpConnection conn(&d.context, &d.settings);
    conn.init(&d.context, &d.settings);
    ASSERT_TRUE(conn.sendFullRequest());
    Body b = readAll(conn);
    EXPECT_EQ(b.result, DownloadHttpConnection::kReadError) << length;
    EXPECT_TRUE(b.data.empty()) << length;
    EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_PARSE_FAILURE) << length;
  }
}

// Catches: a refused connection logged as a bare errno number ("error has occured - 111"), which
// a reader of DLM.log must look up.
TEST(DownloadHttpConnectionErrors, RefusedConnection) {
  dletest::LogCapture log;
  // A free port has no listener, so the connect is refused at once and does not run into a
  // timeout.
  int port = testsupport::freePort();
  Download d(port, "f");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  uint64_t size = 0;
  EXPECT_FALSE(conn.getRemoteFileSize(size));
  EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_CONNECTION_ERR);
  // Where no HTTP status exists, the code carries the errno of the failed connect.
  EXPECT_EQ(lastError(conn).code, ECONNREFUSED);
  // The number and the text are both built from ECONNREFUSED, so the check follows the platform's
  // own values. On Linux the end reads "111 ERROR_HTTP_CONNECTION_ERR: Connection refused".
  EXPECT_TRUE(log.contains("handleErrorDomainPosixError error has occured - " +
                           std::to_string(ECONNREFUSED) +
                           " ERROR_HTTP_CONNECTION_ERR: " + std::strerror(ECONNREFUSED)))
      << testing::PrintToString(log.lines());
}

TEST(DownloadHttpConnectionErrors, ReadWaitsBrieflyAndTakesEverythingThatArrived) {
  const std::string file = pattern(300000);
  ScriptedServer server([&](const ScriptedRequest&, ScriptedConnection& conn) {
    conn.send(httpAnswer(200, "OK", {}, file));
  });
  Download d(server.port, "f");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  ASSERT_TRUE(conn.sendFullRequest());
  // Let the whole answer arrive; then one read must take far more than one network packet.
  std::vector<char> buf(file.size());
  uint32_t got = 0;
  int r = DownloadHttpConnection::kReadMore;
  auto until = Clock::now() + std::chrono::seconds(60);
  std::string data;
  uint32_t largest = 0;
  while (r == DownloadHttpConnection::kReadMore && Clock::now() < until) {
    // Sleeps only until the first bytes have been taken, which lets the answer pile up behind the
    // connection.
    if (data.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Offers just the room the file still needs. That is 0 once all the bytes are in, and a call
    // made then must still be able to report kReadFinished.
    r = conn.readChunk(buf.data(), got, static_cast<uint32_t>(buf.size() - data.size()));
    largest = std::max(largest, got);
    data.append(buf.data(), got);
  }
  EXPECT_EQ(r, DownloadHttpConnection::kReadFinished);
  EXPECT_EQ(data, file);
  // One read must return more than 131072 of the 300000 bytes; a connection that hands over one
  // packet per call stays far below that.
  EXPECT_GT(largest, 128u * 1024);
}

// Catches: a read that returns on a short clock instead of waiting on the socket (a reader
// that wakes dozens of times while its server is silent).
TEST(DownloadHttpConnectionErrors, ReadWaitsOnTheSocketNotOnAClock) {
  const std::string file = pattern(200000);
  // Set by the reading test and polled by the server's callback on another thread, hence atomic.
  std::atomic<bool> resume{false};
  ScriptedServer server([&](const ScriptedRequest&, ScriptedConnection& conn) {
    std::string answer = httpAnswer(200, "OK", {}, file);
    // The answer's size less the file's size is the length of the head, so the first part is the
    // head plus 1000 body bytes.
    const size_t firstPart = answer.size() - file.size() + 1000;
    conn.send(answer.substr(0, firstPart));
    // Silent until the reader has waited a while (or far longer under load).
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!resume && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    conn.send(answer.substr(firstPart));
  });
  Download d(server.port, "f");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  ASSERT_TRUE(conn.sendFullRequest());
  std::vector<char> buf(file.size());
  std::string data;
  int r = DownloadHttpConnection::kReadMore;
  int emptyReads = 0;
  const auto began = Clock::now();
  const auto until = began + std::chrono::seconds(30);
  while (r == DownloadHttpConnection::kReadMore && Clock::now() < until) {
    uint32_t got = 0;
    r = conn.readChunk(buf.data(), got, static_cast<uint32_t>(buf.size() - data.size()));
    data.append(buf.data(), got);
    // A read with no bytes that still asks for more is one wake-up without cause; these are what
    // the test limits.
    if (got == 0 && r == DownloadHttpConnection::kReadMore) ++emptyReads;
    // Both conditions are needed: the 1000 bytes must be in, so that the reader is truly waiting,
    // and 600 ms must have passed, so that the silence is long enough to count wake-ups in.
    if (data.size() >= 1000 && Clock::now() - began > std::chrono::milliseconds(600)) {
      resume = true;
    }
  }
  const auto silentMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  EXPECT_EQ(r, DownloadHttpConnection::kReadFinished);
  EXPECT_TRUE(data == file);
  // An empty read waited on the socket for a good part of a second, not for a tick.
  EXPECT_LE(emptyReads, 1 + silentMs / 250) << silentMs;
}

}  // namespace
}  // namespace dle
