#pragma once
// The canonical JSON writer. Hashed evidence depends on its bytes, so the
// output is fixed: compact, members in the order they are written, strings
// escaped exactly as appendJsonString documents, integers in decimal.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace postwach::core {

// Appends text as a JSON string: \" and \\; \b \f \n \r \t; other control
// characters as \u00xx; <, > and & as \u003c, \u003e, \u0026; U+2028 and
// U+2029 as \u2028 and \u2029; each byte that is not valid UTF-8 as \ufffd;
// everything else as its UTF-8 bytes.
void appendJsonString(std::string& out, std::string_view text);

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& text(std::string_view value);
  JsonWriter& boolean(bool value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& null();
  // A list of texts; an empty list is written as [].
  JsonWriter& textList(const std::vector<std::string>& values);
  // Already encoded JSON, inserted as one value.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> hasMember_;  // per open container
  bool afterKey_ = false;
};

}  // namespace postwach::core
