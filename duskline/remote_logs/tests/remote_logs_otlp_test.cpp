/*
 * Checks the two functions that supply the content of an upload: one reads the subject from a
 * bearer token, the other writes the JSON body for a batch of records. Small helpers build tokens
 * around a chosen payload, so a table row can bend one part of the format at a time. The body is
 * compared with a fixed text, which pins member order and escaping as well as values.
 */
#include <gtest/gtest.h>

#include "duskline/remote_logs/otlp_body.hpp"
#include "duskline/remote_logs/token_subject.hpp"

namespace duskline::remote_logs {
namespace {
using runtime::log::Level;

// Encodes without padding: a character is written whenever six bits are ready. The single byte "x"
// is 01111000, which gives 011110 (e) and then the two bits left over, 00.
std::string b64url(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  // The 2 or 4 bits left are moved to the top of the last character, with zeros below them, which
  // is the form the decoder insists on. "x" thus ends as eA.
  if (bits) out += a[(acc << (6 - bits)) & 63];
  return out;
}

// Only the middle part varies, because the reader uses the other two for nothing but the dots
// around the payload.
std::string jwt(std::string_view payload) { return "eyJhbGciOiJub25lIn0." + b64url(payload) + ".sig"; }

TEST(RemoteLogsOtlp, TokenSubjectTable) {
  // Two rows turn on bit counts. abcde has five characters, and the fifth brings only 6 bits, too
  // few for a byte. eyJ has 18 bits for two bytes, and its last character J is 001001, so the two
  // spare bits are 01 instead of 00.
  struct Case {
    std::string token;
    std::optional<std::string> subject;
  } cases[] = {
      {jwt(R"({"sub":"player-7","exp":1})"), "player-7"},
      {jwt(R"({"sub":"spieler \u00fc"})"), "spieler \xc3\xbc"},
      {"a." + b64url(R"({"sub":"x"})") + ".", "x"},                   // empty signature is still two dots
      {"no-dots-at-all", std::nullopt},
      {"one." + b64url(R"({"sub":"x"})"), std::nullopt},
      {"h." + b64url(R"({"sub":"x"})") + "==.s", std::nullopt},      // padding
      {"h.e30*.s", std::nullopt},                                     // outside the alphabet
      {"h.abcde.s", std::nullopt},                                    // a single character in the last group
      {"h.eyJ.s", std::nullopt},                                      // non-zero unused bits in the last character
      {jwt("not json"), std::nullopt},
      {jwt(R"({"name":"x"})"), std::nullopt},
      {jwt(R"({"sub":7})"), std::nullopt},
      {jwt(R"({"sub":"a","sub":"b"})"), std::nullopt},
      {jwt(R"(["sub"])"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_token_subject(c.token), c.subject) << c.token;
}

TEST(RemoteLogsOtlp, GoldenBody) {
  // The first record needs quotes escaped and its attributes kept in order; the second has
  // non-ASCII text and no attributes, which must give an empty array.
  const std::vector<RemoteLogRecord> records{
      {"1765789341000000000", Level::Warn, "slow \"disk\"", {{"ms", "12"}, {"log.target", "t"}}},
      {"5", Level::Trace, "caf\xc3\xa9", {}},
  };
  EXPECT_EQ(build_otlp_body(records, 4242, "player-7"),
            R"({"resourceLogs":[{"resource":{"attributes":[)"
            R"({"key":"service.name","value":{"stringValue":"duskline"}},)"
            R"({"key":"service.version","value":{"stringValue":"0.1.79"}},)"
            R"({"key":"service.instance.id","value":{"stringValue":"pid-4242"}},)"
            R"({"key":"process.pid","value":{"stringValue":"4242"}},)"
            R"({"key":"enduser.id","value":{"stringValue":"player-7"}},)"
            R"({"key":"orvalinde.auth.subject","value":{"stringValue":"player-7"}}]},)"
            R"("scopeLogs":[{"scope":{"name":"duskline","version":"0.1.79"},"logRecords":[)"
            R"({"timeUnixNano":"1765789341000000000","severityNumber":13,"severityText":"WARN",)"
            R"("body":{"stringValue":"slow \"disk\""},"attributes":[)"
            R"({"key":"ms","value":{"stringValue":"12"}},{"key":"log.target","value":{"stringValue":"t"}}]},)"
            R"({"timeUnixNano":"5","severityNumber":1,"severityText":"TRACE","body":{"stringValue":"caf)"
            "\xc3\xa9"
            R"("},"attributes":[]}]}]}]})");
  // Without a subject its attribute is left out rather than written empty, and an empty batch
  // still yields a complete body with an empty logRecords array.
  const auto without = build_otlp_body({}, 1, std::nullopt);
  EXPECT_EQ(without.find("enduser.id"), std::string::npos);
  EXPECT_NE(without.find(R"("logRecords":[])"), std::string::npos);
}

TEST(RemoteLogsOtlp, SeverityNumbers) {
  // The numbers start at 1 and rise by 4 per level. Number and name are matched as one piece of
  // text, so a wrong pairing fails too.
  const std::pair<Level, std::string> cases[] = {{Level::Trace, R"("severityNumber":1,"severityText":"TRACE")"},
                                                 {Level::Debug, R"("severityNumber":5,"severityText":"DEBUG")"},
                                                 {Level::Info, R"("severityNumber":9,"severityText":"INFO")"},
                                                 {Level::Warn, R"("severityNumber":13,"severityText":"WARN")"},
                                                 {Level::Error, R"("severityNumber":17,"severityText":"ERROR")"}};
  for (const auto& [level, text] : cases) {
    const std::vector<RemoteLogRecord> one{{"1", level, "b", {}}};
    EXPECT_NE(build_otlp_body(one, 1, std::nullopt).find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace duskline::remote_logs
