/*
 * Runs JSON payloads through the argument readers of Args and compares the decoded value or the
 * complete error text. A table supplies the cases, and read() turns the differently typed results
 * into one string form, so a single comparison serves them all. Separate tests cover a request
 * without a JSON body and the search for duplicate keys in raw text. Because error messages are
 * compared word for word, a change in their wording fails here.
 */
#include <gtest/gtest.h>

#include "commands/args.hpp"

using app_lib::commands::Args;
using app_lib::commands::Json;

namespace {

struct Case {
  const char* payload;
  // Has to match one of the names tested in read(); other names end up in its fallback.
  const char* kind;  // which reader
  const char* key;
  // An optional reader that finds no value is written as "ok:none".
  const char* expect;  // "ok:<value>" or the error text
};

// Calls the reader named by `kind` and flattens its result: "ok:" plus the value on success, the
// bare error text on failure. A new reader needs its own branch here before table rows can use it.
std::string read(const Args& a, const std::string& kind, const char* key) {
  auto show = [](auto r) -> std::string {
    if (!r) return r.error();
    return "ok";
  };
  if (kind == "text") {
    auto r = a.text(key);
    return r ? "ok:" + *r : r.error();
  }
  if (kind == "opt_text") {
    auto r = a.opt_text(key);
    // Two layers: the outer result says whether decoding worked, the inner one whether a value was
    // there. A missing key and an explicit null both give "ok:none", while a wrong type is an
    // error.
    return r ? (*r ? "ok:" + **r : std::string("ok:none")) : r.error();
  }
  if (kind == "bool") {
    auto r = a.boolean(key);
    return r ? std::string("ok:") + (*r ? "true" : "false") : r.error();
  }
  if (kind == "u8") {
    auto r = a.u8(key);
    // std::to_string widens the small integer to int, so 100 prints as "100" and not as a
    // character.
    return r ? "ok:" + std::to_string(*r) : r.error();
  }
  if (kind == "u16") {
    auto r = a.u16(key);
    return r ? "ok:" + std::to_string(*r) : r.error();
  }
  if (kind == "u32") {
    auto r = a.u32(key);
    return r ? "ok:" + std::to_string(*r) : r.error();
  }
  if (kind == "opt_u32") {
    auto r = a.opt_u32(key);
    return r ? (*r ? "ok:" + std::to_string(**r) : std::string("ok:none")) : r.error();
  }
  if (kind == "opt_u8") {
    auto r = a.opt_u8(key);
    return r ? (*r ? "ok:" + std::to_string(**r) : std::string("ok:none")) : r.error();
  }
  if (kind == "f64") {
    auto r = a.f64(key);
    // std::to_string prints six decimals, which is why the table expects "ok:1.500000" for 1.5.
    return r ? "ok:" + std::to_string(*r) : r.error();
  }
  if (kind == "channel") {
    auto r = a.channel(key);
    return r ? "ok:" + std::to_string(*r) : r.error();
  }
  if (kind == "labels") {
    auto r = a.labels(key);
    // Shows just the first and the last of the six labels. In the array form these are elements 0
    // and 5, so a shifted position would show up in `window`.
    return r ? "ok:" + r->open + "," + r->window : r.error();
  }
  // Fallback for an unknown kind: it reads text and reports a bare "ok" without the value, so a
  // mistyped kind cannot match a row that expects "ok:<value>".
  return show(a.text(key));
}

// Rows come in pairs around the limits: 65535 passes as u16 while 70000 and -1 do not, and
// 4294967295 passes as u32 while 4294967296 does not. A number out of range is an "invalid value";
// a different JSON type, including the fraction 5004.5, is an "invalid type". An array payload
// such as [1,2] is treated like an object that lacks the key.
TEST(Args, DecodingTable) {
  // The label rows fix the rules for both forms. An object may carry unknown fields such as
  // `help`, but a missing or repeated known field is an error. An array needs exactly six
  // elements, and too few (3) and too many (7) give different messages. Channel ids need digits
  // alone after the prefix, so both an empty id and "4x" fail.
  const Case cases[] = {
      {R"({"message":"hi"})", "text", "message", "ok:hi"},
      {R"({"level":"info"})", "text", "message",
       "invalid args `message` for command `cmd`: command cmd missing required key message"},
      {R"([1,2])", "text", "message",
       "invalid args `message` for command `cmd`: command cmd missing required key message"},
      {R"({"message":null})", "text", "message",
       "invalid args `message` for command `cmd`: invalid type: null, expected a string"},
      {R"({"message":5})", "text", "message",
       "invalid args `message` for command `cmd`: invalid type: integer `5`, expected a string"},
      {R"({"tag":null})", "opt_text", "tag", "ok:none"},
      {R"({})", "opt_text", "tag", "ok:none"},
      {R"({"tag":5})", "opt_text", "tag",
       "invalid args `tag` for command `cmd`: invalid type: integer `5`, expected a string"},
      {R"({"svc":"yes"})", "bool", "svc",
       "invalid args `svc` for command `cmd`: invalid type: string \"yes\", expected a boolean"},
      {R"({"port":70000})", "u16", "port",
       "invalid args `port` for command `cmd`: invalid value: integer `70000`, expected u16"},
      {R"({"port":-1})", "u16", "port",
       "invalid args `port` for command `cmd`: invalid value: integer `-1`, expected u16"},
      {R"({"port":5004.5})", "u16", "port",
       "invalid args `port` for command `cmd`: invalid type: floating point `5004.5`, expected u16"},
      {R"({"port":65535})", "u16", "port", "ok:65535"},
      {R"({"payloadType":100})", "u8", "payloadType", "ok:100"},
      {R"({"payloadType":256})", "u8", "payloadType",
       "invalid args `payloadType` for command `cmd`: invalid value: integer `256`, expected u8"},
      {R"({"ssrc":4294967295})", "u32", "ssrc", "ok:4294967295"},
      {R"({"ssrc":4294967296})", "u32", "ssrc",
       "invalid args `ssrc` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
      {R"({"ssrc":"1"})", "u32", "ssrc",
       "invalid args `ssrc` for command `cmd`: invalid type: string \"1\", expected u32"},
      {R"({"midDemand":null})", "opt_u32", "midDemand", "ok:none"},
      {R"({"midDemand":"x"})", "opt_u32", "midDemand",
       "invalid args `midDemand` for command `cmd`: invalid type: string \"x\", expected u32"},
      {R"({"rtxPt":97})", "opt_u8", "rtxPt", "ok:97"},
      {R"({"x":1.5})", "f64", "x", "ok:1.500000"},
      {R"({"x":true})", "f64", "x", "invalid args `x` for command `cmd`: invalid type: boolean `true`, expected f64"},
      {R"({"channel":"__CHANNEL__:42"})", "channel", "channel", "ok:42"},
      {R"({"channel":"__CHANNEL__:"})", "channel", "channel",
       "invalid args `channel` for command `cmd`: invalid channel value `__CHANNEL__:`, expected a string in the "
       "`__CHANNEL__:ID` format"},
      {R"({"channel":"__CHANNEL__:4x"})", "channel", "channel",
       "invalid args `channel` for command `cmd`: invalid channel value `__CHANNEL__:4x`, expected a string in the "
       "`__CHANNEL__:ID` format"},
      {R"({"channel":7})", "channel", "channel",
       "invalid args `channel` for command `cmd`: invalid type: integer `7`, expected a string"},
      {R"({"labels":{"open":"O","quit":"Q","settings":"S","edit":"E","view":"V","window":"W","help":"H"}})", "labels",
       "labels", "ok:O,W"},
      {R"({"labels":["O","Q","S","E","V","W"]})", "labels", "labels", "ok:O,W"},
      {R"({"labels":{"open":"O","quit":"Q","settings":"S","edit":"E","view":"V"}})", "labels", "labels",
       "invalid args `labels` for command `cmd`: missing field `window`"},
      {R"({"labels":{"open":"O","open":"P","quit":"Q","settings":"S","edit":"E","view":"V","window":"W"}})", "labels",
       "labels", "invalid args `labels` for command `cmd`: duplicate field `open`"},
      {R"({"labels":["O","Q","S"]})", "labels", "labels",
       "invalid args `labels` for command `cmd`: invalid length 3, expected struct ShellLabels with 6 elements"},
      {R"({"labels":["O","Q","S","E","V","W","X"]})", "labels", "labels",
       "invalid args `labels` for command `cmd`: invalid length 7, expected fewer elements in array"},
      {R"({"labels":"O"})", "labels", "labels",
       "invalid args `labels` for command `cmd`: invalid type: string \"O\", expected struct ShellLabels"},
  };
  for (const auto& c : cases) {
    Json payload = Json::parse(c.payload);
    // Args receives the parsed value by address, so `payload` is declared first and outlives it.
    // The raw text goes along too; a field written twice, as in the repeated `open` row, is
    // visible there.
    Args args("cmd", &payload, c.payload);
    // All rows share this line, so the payload is printed to tell which one failed. EXPECT lets
    // the remaining rows run.
    EXPECT_EQ(read(args, c.kind, c.key), c.expect) << c.payload;
  }
}

TEST(Args, JsonKeyOfARawRequest) {
  // A null payload stands for a request whose body was raw bytes. Reading a key then fails with an
  // error that names both the command and the key.
  Args args("trim_clip", nullptr);
  EXPECT_EQ(args.text("x").error(),
            "invalid args `x` for command `trim_clip`: command trim_clip expected a value for key x but the IPC call "
            "used a bytes payload");
}

TEST(Args, DuplicateKeysAreFoundAtAnyDepth) {
  // The result is the path to the repeated key, with a slash between levels: the second `c` inside
  // `b` gives "b/c".
  EXPECT_EQ(app_lib::commands::first_duplicate_key(R"({"a":1,"b":{"c":1,"c":2}})"), "b/c");
  EXPECT_EQ(app_lib::commands::first_duplicate_key(R"({"a":1,"a":2})"), "a");
  // Each object has its own set of keys, so `x` in two elements of an array is no duplicate.
  EXPECT_FALSE(app_lib::commands::first_duplicate_key(R"({"a":[{"x":1},{"x":2}]})"));
  // Malformed text yields no duplicate instead of an error.
  EXPECT_FALSE(app_lib::commands::first_duplicate_key("{not json"));
}

}  // namespace
