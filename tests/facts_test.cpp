// The table of facts against the places that store them: each fact, set on
// its own, comes back from a stored payload and lands in the archived record
// under its own key, and no other fact moves with it.
#include "rules/facts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "core/json.h"
#include "extract/engine.h"
#include "app/archive_metadata.h"

namespace postwach {
namespace {

using rules::FactField;
using rules::kFactFields;

const rules::Facts kBase{.Platform = core::Platform::TikTok,
                         .Jurisdiction = "DE",
                         .Consideration = core::Consideration::Keine};

// kBase with only field's fact moved away from it, to a value ParsePayload
// accepts.
rules::Facts withChanged(const FactField& field) {
  rules::Facts facts = kBase;
  if (const auto* choice = std::get_if<rules::ChoiceFact>(&field.access)) {
    facts.*choice->value = core::Consideration::Bezahlt;
  } else if (const auto* text = std::get_if<rules::TextFact>(&field.access)) {
    facts.*text->value = "#Werbung „Ü“ <b>";
  } else if (const auto* number = std::get_if<rules::NumberFact>(&field.access)) {
    facts.*number->value = 87;
  } else {
    const auto& flag = std::get<rules::FlagFact>(field.access);
    facts.*flag.value = !(facts.*flag.value);
  }
  return facts;
}

// A fact as JSON, a word as its text.
nlohmann::json jsonOf(const std::string& text) { return text; }
nlohmann::json jsonOf(int number) { return number; }
nlohmann::json jsonOf(bool flag) { return flag; }
nlohmann::json jsonOf(core::Consideration word) { return core::toText(word); }

nlohmann::json valueOf(const FactField& field, const rules::Facts& facts) {
  return std::visit([&](const auto& fact) { return jsonOf(facts.*fact.value); }, field.access);
}

// The payload as the extractor writes it.
std::string germanPayload(const rules::Facts& facts) {
  core::JsonWriter json;
  json.beginObject();
  rules::writeFacts(json, facts, rules::FactKeys::German);
  json.endObject();
  return json.take();
}

nlohmann::json recordFacts(const rules::Facts& facts) {
  return nlohmann::json::parse(
             app::encodeArchiveMetadata(
                 {.SubmissionID = "s", .Platform = facts.Platform, .Facts = facts}))
      .at("Facts");
}

TEST(FactTable, EachFactRoundTripsThroughPayloadAndRecordOnItsOwn) {
  for (const FactField& changed : kFactFields) {
    SCOPED_TRACE(std::string(changed.german));
    const rules::Facts facts = withChanged(changed);
    ASSERT_NE(valueOf(changed, facts), valueOf(changed, kBase));

    auto parsed = extract::ParsePayload(germanPayload(facts), facts.Platform, facts.Jurisdiction);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const nlohmann::json record = recordFacts(facts);
    EXPECT_EQ(record.at("platform"), core::toText(facts.Platform));
    EXPECT_EQ(record.at("jurisdiction"), facts.Jurisdiction);
    for (const FactField& field : kFactFields) {
      const rules::Facts& expected = &field == &changed ? facts : kBase;
      EXPECT_EQ(valueOf(field, *parsed), valueOf(field, expected)) << field.german;
      EXPECT_EQ(record.at(std::string(field.english)), valueOf(field, expected)) << field.english;
    }
  }
}

}  // namespace
}  // namespace postwach
