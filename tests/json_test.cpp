/*
 * Pins the exact text that the JSON writer and the two string encoders produce. Tables of input
 * and expected output drive the encoders, and two chains of calls drive the writer, whose output
 * follows the order of the calls.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/quote.h"

namespace postwach::core {
namespace {

TEST(JsonString, Escaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"Grüße €𝄞", "\"Grüße €𝄞\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"/", R"("/")"},
  };
  for (const auto& [in, out] : cases) {
    std::string encoded;
    appendJsonString(encoded, in);
    EXPECT_EQ(encoded, out) << in;
  }
}

TEST(JsonWriter, CompactRecordsInWrittenOrder) {
  // The key b is written before a, so a writer that sorted its keys would fail here.
  JsonWriter json;
  json.beginObject()
      .key("b").integer(-42)
      .key("a").boolean(false)
      .key("liste").textList({})
      .key("texte").textList({"x", "y"})
      .key("innen").beginObject().key("z").null().endObject()
      .key("roh").raw(R"({"k":1})")
      .endObject();
  EXPECT_EQ(json.str(),
            R"({"b":-42,"a":false,"liste":[],"texte":["x","y"],"innen":{"z":null},"roh":{"k":1}})");
  JsonWriter list;
  list.beginArray().beginObject().endObject().beginObject().key("a").text("1").endObject().endArray();
  EXPECT_EQ(list.str(), R"([{},{"a":"1"}])");
}

TEST(Quote, Table) {
  // Unlike JSON, invalid bytes stay visible as \xff, and invisible characters such as the no-break
  // space are escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"Bezahlt", R"("Bezahlt")"},
      {"a \"b\" \\", R"("a \"b\" \\")"},
      {"\n\t\a\v", R"("\n\t\a\v")"},
      {std::string("\x00\x1b", 2), R"("\x00\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"Grüße", R"("Grüße")"},
      {"\u00a0\u200b", R"("\u00a0\u200b")"},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote(in), out) << in;
}

}  // namespace
}  // namespace postwach::core
