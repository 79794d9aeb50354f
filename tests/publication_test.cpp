// The parts of tying a post to its publication that need no server: how
// captions are compared and matched, how the platforms' pages are read,
// and the publication in the hashed record.
#include "app/publication.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/archive_metadata.h"
#include "socialconnect/media.h"

namespace postwach::app {
namespace {

using namespace std::chrono_literals;
using socialconnect::PlatformReader;
using socialconnect::PublishedPost;

// Builds a UTC time in December 2026, so at(16, 6) is 2026-12-16T06:00:00Z. Year and month are
// fixed, which leaves the cases below to differ by day and hour alone; the JSON answers that are
// compared with it must use the same month.
core::Timestamp at(int day, int hour) {
  return core::Timestamp(std::chrono::sys_days(std::chrono::year{2026} / 12 / day)) +
         std::chrono::hours(hour);
}

// The rows fix three rules: a run of white space, the no-break space and the line separator
// included, becomes one plain space; none is left at either end; and a letter followed by a
// combining mark becomes the single composed letter. A caption of nothing but white space
// therefore ends up equal to an empty one.
TEST(Caption, Normalised) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Werbung: Rucksack", "Werbung: Rucksack"},
      {"  Werbung:\n\n Rucksack\t ", "Werbung: Rucksack"},
      {"Werbung:\u00a0Rucksack\u2028neu", "Werbung: Rucksack neu"},
      {"fu\u0308r", "f\u00fcr"},  // composed
      {"", ""},
      {" \n ", ""},
      {"#ad\r\n#werbung", "#ad #werbung"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalisedCaption(c.in), c.out) << c.in;
}

// What both captions share at the start and at the end is cut away, and the two middles are
// quoted. For "Rucksack für dich #ad" against "Rucksack für dich" the shared start is the whole
// published text, which leaves " #ad" on one side and nothing on the other. Captions that differ
// in white space alone give an empty string, which stands for "no difference".
TEST(Caption, Difference) {
  struct Case {
    std::string checked, published, difference;
  };
  const Case cases[] = {
      {"Werbung: Rucksack", "Werbung:  Rucksack", ""},
      {"Werbung: Rucksack für dich", "Rucksack für dich",
       "geprüft: „Werbung: “, veröffentlicht: „“"},
      {"Rucksack für dich #ad", "Rucksack für dich", "geprüft: „ #ad“, veröffentlicht: „“"},
      // A difference inside a letter is shown as whole letters.
      {"schön", "schon", "geprüft: „ö“, veröffentlicht: „o“"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captionDifference(c.checked, c.published), c.difference) << c.published;
  }
}

TEST(Caption, Candidates) {
  // The window opens here, on the 10th at 12:00, and closes kMatchWindow later. Post 1 of the
  // third case, on the 9th, is too early, and post 2 there is one hour too late.
  const core::Timestamp checked = at(10, 12);
  // A post without a time can't be placed in the window, so nullopt keeps it out of the close
  // candidates even when its words fit.
  auto post = [](std::string id, std::string caption, std::optional<core::Timestamp> when) {
    return PublishedPost{.ID = std::move(id), .Caption = std::move(caption), .PublishedAt = when};
  };
  struct Case {
    std::string name;
    std::vector<PublishedPost> posts;
    // Both lists are compared in order, so they check the ranking as well as the choice. When
    // there is an exact match, close must stay empty: in the first case post 2 lies within the
    // window and resembles the caption, yet isn't proposed.
    std::vector<std::string> exact, close;
  };
  // In the last case "ist da" shares two words with this caption and the other posts one each, so
  // "4" comes first. The remaining three are expected in the order given, and the cut after three
  // candidates drops "3".
  const std::string caption = "Werbung: Der neue Rucksack von Nord ist da";
  const Case cases[] = {
      {"exact after normalising wins, whenever published",
       {post("1", "Werbung:  Der neue Rucksack von Nord ist da", at(1, 0)),
        post("2", "Der neue Rucksack von Nord ist da", at(10, 13))},
       {"1"},
       {}},
      {"otherwise the closest within the window, best first",
       {post("1", "Der neue Rucksack ist da", at(11, 0)),
        post("2", "Werbung: Der neue Rucksack von Nord", at(12, 0)),
        post("3", "Sonnenuntergang", at(12, 0))},
       {},
       {"2", "1"}},
      {"before the check or after the window is no candidate",
       {post("1", "Der neue Rucksack von Nord ist da", at(9, 0)),
        post("2", "Der neue Rucksack von Nord ist da", at(10, 12) + kMatchWindow + 1h),
        post("3", "Der neue Rucksack", std::nullopt)},
       {},
       {}},
      {"at most a few",
       {post("1", "Rucksack", at(11, 0)), post("2", "Nord", at(11, 0)),
        post("3", "neue", at(11, 0)), post("4", "ist da", at(11, 0))},
       {},
       {"4", "1", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Proposals p = rankCandidates(c.posts, caption, checked);
    std::vector<std::string> exact, close;
    for (const Candidate& x : p.exact) exact.push_back(x.post.ID);
    for (const Candidate& x : p.close) close.push_back(x.post.ID);
    EXPECT_EQ(exact, c.exact);
    EXPECT_EQ(close, c.close);
    // Posts that are no candidates, for lack of likeness or because of their time, still have to
    // appear in recent, so it's counted against the whole input.
    EXPECT_EQ(p.recent.size(), c.posts.size());
  }
}

TEST(PlatformPages, Instagram) {
  struct Case {
    std::string name, answer;
    // False means that no page comes back at all. That differs from an empty account, which gives
    // a page with no posts.
    bool ok;
    std::vector<std::string> ids;
    // The cursor for the following page, empty at the end. The presence of "next" in the answer
    // decides: the last page still carries an "after" cursor, "c", but must yield nothing to
    // continue with.
    std::string next;
  };
  const Case cases[] = {
      {"a page with a next one",
       R"({"data":[{"id":"1","caption":"a","timestamp":"2026-12-16T06:00:00+0000","username":"u"},)"
       R"({"id":"2"}],"paging":{"cursors":{"before":"b","after":"QVFI"},"next":"https://x/?after=QVFI"}})",
       true,
       {"1", "2"},
       "QVFI"},
      {"the last page names no next",
       R"({"data":[{"id":"3"}],"paging":{"cursors":{"after":"c"}}})",
       true,
       {"3"},
       ""},
      {"an empty account", R"({"data":[]})", true, {}, ""},
      {"an error object",
       R"({"error":{"message":"x","type":"OAuthException","code":190}})",
       false,
       {},
       ""},
      {"not JSON", "<html>", false, {}, ""},
      {"items without an id are left out",
       R"({"data":[{"caption":"x"},7,{"id":"4"}]})",
       true,
       {"4"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = PlatformReader::parseInstagramPage(c.answer, false);
    // An ASSERT leaves the whole test, so a failure here also skips the later cases. It has to be
    // fatal, because page is dereferenced below whenever a page is expected.
    ASSERT_EQ(page.has_value(), c.ok);
    if (!page) continue;
    std::vector<std::string> ids;
    for (const PublishedPost& p : page->posts) ids.push_back(p.ID);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(page->next, c.next);
  }
  auto page = PlatformReader::parseInstagramPage(
      R"({"data":[{"id":"1","caption":"Werbung","timestamp":"2026-12-16T07:30:00+0100",)"
      R"("media_product_type":"STORY","permalink":"https://i/p/1","username":"nord"}]})",
      false);
  ASSERT_TRUE(page);
  const PublishedPost& p = page->posts.at(0);
  // The answer gives 07:30 at an offset of +0100, which is 06:30 UTC. A reader that dropped the
  // offset would be an hour late, and the +0000 in the table wouldn't show it.
  EXPECT_EQ(p.PublishedAt, at(16, 6) + 30min);
  EXPECT_TRUE(p.Story);
  EXPECT_EQ(p.Permalink, "https://i/p/1");
  EXPECT_EQ(p.Username, "nord");
}

// A successful answer here carries an error object too, with the code "ok", so the code decides
// and not the object's presence. In the Instagram answers above, an error object means failure.
TEST(PlatformPages, TikTok) {
  auto page = PlatformReader::parseTikTokPage(
      R"({"data":{"videos":[{"id":"73","video_description":"Werbung","title":"","share_url":"https://t/73",)"
      R"("create_time":1765864800}],"cursor":1765864800000,"has_more":true},)"
      R"("error":{"code":"ok","message":"","log_id":"x"}})");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->posts.size(), 1u);
  EXPECT_EQ(page->posts[0].Caption, "Werbung");
  EXPECT_EQ(page->posts[0].PublishedAt, core::Timestamp(std::chrono::seconds(1765864800)));
  // The cursor arrives as a JSON number and is handed on as decimal text, so both platforms share
  // the same kind of next. It must keep all its digits, with no rounding or exponent.
  EXPECT_EQ(page->next, "1765864800000");
  // An empty list is a valid page, unlike the missing, null or wrongly typed lists further down.
  // With has_more false the cursor, here 0, must not be passed on as "0".
  auto last = PlatformReader::parseTikTokPage(
      R"({"data":{"videos":[],"cursor":0,"has_more":false},"error":{"code":"ok"}})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->next, "");
  EXPECT_FALSE(PlatformReader::parseTikTokPage(R"({"error":{"code":"access_token_invalid"}})"));
  // An answer without its list says nothing about the videos: no page (a
  // video missing from it would be taken for deleted).
  for (const char* answer : {R"({"data":{},"error":{"code":"ok"}})",
                             R"({"data":{"videos":null},"error":{"code":"ok"}})",
                             R"({"data":{"videos":{}},"error":{"code":"ok"}})"}) {
    EXPECT_FALSE(PlatformReader::parseTikTokPage(answer)) << answer;
  }
}

TEST(PublicationRecord, VersionFourAddsThePublicationAfterVersionThree) {
  ArchiveMetadata m;
  m.SubmissionID = "s";
  m.Facts.Jurisdiction = "DE";
  m.CheckedAt = at(15, 18);
  const std::string withoutPublication = encodeArchiveMetadata(m);
  // The comma belongs to the search: without it, a version such as 30 would match as well.
  EXPECT_NE(withoutPublication.find(R"("RecordVersion":3,)"), std::string::npos);
  // Without a publication the key is left out altogether, not written as null, so such a record
  // keeps its bytes and thus its hash.
  EXPECT_EQ(withoutPublication.find("Publication"), std::string::npos);
  m.Publication = ArchivedPublication{.PlatformPostID = "179",
                                      .Permalink = "https://i/p/179",
                                      .PublishedAt = at(16, 6),
                                      .AccountName = "nord",
                                      .PlatformAccountID = "17841400000000001",
                                      .ConfirmedByUserID = "u",
                                      .ConfirmedAt = at(16, 7),
                                      .Captures = {{.Reason = "zuordnung",
                                                    .FetchedAt = at(16, 7),
                                                    .RequestURL = "https://graph/179?fields=id",
                                                    .AnswerSHA256Hex = "ab",
                                                    .TimestampedAt = at(16, 7),
                                                    .Caption = "Werbung",
                                                    .CaptionEqualsChecked = true,
                                                    .LabelPresent = true,
                                                    .LabelWording = "Werbung",
                                                    .LabelBeforeCut = true}}};
  const std::string withPublication = encodeArchiveMetadata(m);
  EXPECT_EQ(recordVersion(m), 4);
  // Everything version 2 held is written exactly as before, the version
  // aside; the publication follows.
  std::string before = withoutPublication.substr(0, withoutPublication.size() - 1);
  // The closing brace has been cut from before, so that it can be a prefix of the longer record.
  // The 17 is the length of "RecordVersion":3 with its quotes: 15 for the quoted name, one for the
  // colon, one for the digit.
  before.replace(before.find(R"("RecordVersion":3)"), 17, R"("RecordVersion":4)");
  EXPECT_TRUE(withPublication.starts_with(before + R"(,"Publication":{)")) << withPublication;
  // Pins names, order and formats, since any change to them would change the hash. Some names
  // differ from the fields: ConfirmedByUserID is written as ConfirmedBy, AnswerSHA256Hex as
  // AnswerSHA256. Times have six decimals and a Z. The final braces close the capture list's owner
  // and then the record, so the publication must be its last member.
  EXPECT_NE(
      withPublication.find(
          R"("Publication":{"PlatformPostID":"179","Permalink":"https://i/p/179",)"
          R"("PublishedAt":"2026-12-16T06:00:00.000000Z","AccountName":"nord",)"
          R"("PlatformAccountID":"17841400000000001","ConfirmedBy":"u",)"
          R"("ConfirmedAt":"2026-12-16T07:00:00.000000Z","Captures":[{"Reason":"zuordnung",)"
          R"("FetchedAt":"2026-12-16T07:00:00.000000Z","RequestURL":"https://graph/179?fields=id",)"
          R"("AnswerSHA256":"ab","TimestampedAt":"2026-12-16T07:00:00.000000Z","Caption":"Werbung",)"
          R"("CaptionEqualsChecked":true,"LabelPresent":true,"LabelWording":"Werbung",)"
          R"("LabelBeforeCut":true}]}})"),
      std::string::npos)
      << withPublication;
  EXPECT_NE(withPublication.find(R"("RecordVersion":4,)"), std::string::npos);
}

}  // namespace
}  // namespace postwach::app
