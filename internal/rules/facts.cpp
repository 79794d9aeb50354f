/*
 * Writes the facts as JSON members by walking the fact table; the type of each row's value picks
 * the writeValue overload at compile time.
 */
#include "rules/facts.h"

#include "core/json.h"

namespace postwach::rules {
namespace {

void writeValue(core::JsonWriter& json, const std::string& text) { json.text(text); }
void writeValue(core::JsonWriter& json, Consideration word) { json.text(core::toText(word)); }
void writeValue(core::JsonWriter& json, int number) { json.integer(number); }
// Without this overload a flag would be promoted to int and written as a number.
void writeValue(core::JsonWriter& json, bool flag) { json.boolean(flag); }

}  // namespace

void writeFacts(core::JsonWriter& json, const Facts& facts, FactKeys keys) {
  for (const FactField& field : kFactFields) {
    json.key(keys == FactKeys::German ? field.german : field.english);
    std::visit([&](const auto& fact) { writeValue(json, facts.*fact.value); }, field.access);
  }
}

}  // namespace postwach::rules
