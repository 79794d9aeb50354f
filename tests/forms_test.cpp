/*
 * Checks how form bodies, cookies, the current user and page cursors are read from a request,
 * using Request values filled by hand, with no server or database. Form parsing gets most of the
 * attention: a multipart body yields values and files, another content type can fill a fallback
 * form, and malformed input must come back as an error. Parsed file parts point into the request's
 * body, so a test that reads them has to keep its request alive.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "web/forms.h"
#include "web/server.h"

namespace postwach::web {
namespace {

// The content type is taken as given, so the same helper also builds URL-encoded requests and ones
// with a broken boundary parameter.
Request multipartRequest(const std::string& body, const std::string& contentType,
                         const std::string& query = "") {
  Request req;
  req.method = "POST";
  req.path = "/pruefen";
  req.rawQuery = query;
  req.headers.add("Content-Type", contentType);
  req.body = body;
  return req;
}

TEST(Multipart, ParsesValuesAndFiles) {
  // Each part carries one trap: text before the first delimiter, a value holding a line break and
  // the near-delimiter "--grenz", a lower-case header name, a client path in the file name, a file
  // field left empty, and a part that is not form-data. The line break before a delimiter belongs
  // to the delimiter, so the image data ends at "PNG".
  const std::string body =
      "Präambel wird ignoriert\r\n"
      "--grenze\r\n"
      "Content-Disposition: form-data; name=\"caption\"\r\n\r\n"
      "Zeile 1\r\nZeile 2 --grenz\r\n"
      "--grenze\r\n"
      "content-disposition: form-data; name=\"standbild\"; filename=\"C:\\\\Bilder\\\\foto.PNG\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n"
      "--grenze\r\n"
      "Content-Disposition: form-data; name=\"leer\"; filename=\"\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "\r\n"
      "--grenze\r\n"
      "Content-Disposition: attachment; name=\"fremd\"\r\n\r\n"
      "ignoriert\r\n"
      "--grenze--\r\nEpilog";
  // File parts are views into the request body: the request must outlive them.
  const Request req =
      multipartRequest(body, "multipart/form-data; boundary=\"grenze\"", "caption=query&nur=query");
  auto form = parseMultipartForm(req);
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(form->value("caption"), "Zeile 1\r\nZeile 2 --grenz");  // the body wins
  EXPECT_EQ(form->value("nur"), "query");
  EXPECT_EQ(form->value("fehlt"), "");
  EXPECT_EQ(form->value("leer"), "");  // an empty file field is a plain value
  EXPECT_EQ(form->file("leer"), nullptr);
  // A skipped part and a name never sent both read as an empty string.
  EXPECT_EQ(form->value("fremd"), "");
  const FilePart* image = form->file("standbild");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->fileName, "foto.PNG");
  EXPECT_EQ(image->contentType, "image/png");
  EXPECT_EQ(image->data, "\x89PNG");
}

TEST(Multipart, MalformedBodiesFail) {
  const std::pair<std::string, std::string> cases[] = {
      {"--g\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nwert", "no closing delimiter"},
      {"kein Trenner", "no delimiter at all"},
      {"--g\r\nKaputteKopfzeile\r\n\r\nx\r\n--g--", "header line without colon"},
      {"--g\r\nContent-Disposition: form-data; name=\"a\"", "unterminated header"},
      {"--gX\r\n\r\nx\r\n--g--", "boundary followed by garbage"},
  };
  for (const auto& [body, why] : cases) {
    // The request is a temporary, gone once this statement ends, so afterwards only success or
    // failure may be looked at, not a file's data.
    auto form = parseMultipartForm(multipartRequest(body, "multipart/form-data; boundary=g"));
    EXPECT_FALSE(form) << why;
  }
  EXPECT_FALSE(parseMultipartForm(multipartRequest("", "multipart/form-data")));
  EXPECT_FALSE(parseMultipartForm(multipartRequest("", "multipart/form-data; boundary=\"offen")));
}

TEST(Multipart, OtherContentTypesFallBackToTheURLEncodedForm) {
  Form fallback;
  // A form that is not multipart still returns an error, but ErrNotMultipart tells the caller that
  // the fallback has been filled. In it "+" decodes to a space and "%21" to "!", giving "a b!".
  auto form = parseMultipartForm(
      multipartRequest("platform=tiktok&caption=a+b%21", "application/x-www-form-urlencoded"),
      &fallback);
  ASSERT_FALSE(form);
  EXPECT_TRUE(core::isError(form.error(), ErrNotMultipart));
  EXPECT_EQ(fallback.value("caption"), "a b!");
  EXPECT_EQ(fallback.value("platform"), "tiktok");

  // "%zz" is no valid escape. The error must differ from ErrNotMultipart, or a caller would take
  // the fallback for a properly read form.
  auto broken = parseMultipartForm(
      multipartRequest("caption=%zz", "application/x-www-form-urlencoded"), &fallback);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(core::isError(broken.error(), ErrNotMultipart));

  Request tooLarge = multipartRequest("", "multipart/form-data; boundary=g");
  tooLarge.bodyTooLarge = true;
  EXPECT_FALSE(parseMultipartForm(tooLarge));
}

TEST(Cookies, FirstOfItsName) {
  Request req;
  // The quotes are not part of the value, and the second cookie of the same name is passed over.
  // An empty cookie and a missing one look the same to the caller.
  req.headers.add("Cookie", "andere=1; postwach_session=\"abc\"; postwach_session=zweiter");
  EXPECT_EQ(cookieValue(req, "postwach_session"), "abc");
  EXPECT_EQ(cookieValue(req, "fehlt"), "");
  Request empty;
  empty.headers.add("Cookie", "postwach_session=");
  EXPECT_EQ(cookieValue(empty, "postwach_session"), "");
}

TEST(Cookies, HttpDate) {
  // The number is 20693 full days and 43509 seconds after the epoch, and 43509 seconds are
  // 12:05:09.
  EXPECT_EQ(httpDate(std::chrono::system_clock::from_time_t(1787918709)),
            "Fri, 28 Aug 2026 12:05:09 GMT");
}

TEST(CurrentUser, WithoutAGuardIsAWiringFault) {
  Request req;
  // A missing user throws instead of returning an empty one, so a handler cannot carry on with a
  // blank ID.
  EXPECT_THROW(currentUser(req), std::logic_error);
  req.user = store::User{.ID = "u",
                         .AccountID = "a",
                         .Email = "e",
                         .PasswordHash = "h",
                         .Role = core::Role::Creator,
                         .CreatedAt = {}};
  EXPECT_EQ(currentUser(req).ID, "u");
}

// A list page's cursor: anything but a time the database can hold and an
// ID reads as no cursor (the first page), never as an error.
TEST(PageCursor, OnlyATimeAndAnIDAreACursor) {
  const std::string id = "0b7e2c9a-1111-4222-8333-444455556666";
  struct Case {
    std::string text;
    std::optional<std::int64_t> micros;
  };
  // 253402300799999999 microseconds is the last one of the year 9999, and one more is refused. The
  // next value still fits 64 bits and fails on that limit, while the twenty-digit one does not
  // even fit. Among the IDs, substr(1) is one character short; the one ending in a zero byte has
  // the full 36 characters and must fail on its content.
  const Case cases[] = {
      {"1734370000123456_" + id, 1734370000123456},
      {"0_" + id, 0},
      {"253402300799999999_" + id, 253402300799999999},
      {"253402300800000000_" + id, std::nullopt},   // after the year 9999
      {"9223372036854775807_" + id, std::nullopt},  // the largest number
      {"99999999999999999999_" + id, std::nullopt},  // larger still
      {"-5_" + id, std::nullopt},
      {"12x_" + id, std::nullopt},
      {"_" + id, std::nullopt},
      {"12_" + id.substr(1), std::nullopt},
      {"12_" + id.substr(0, 35) + std::string(1, '\0'), std::nullopt},
      {"12_zzzzzzzz-1111-4222-8333-444455556666", std::nullopt},
      {"12", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cursor = parsePageCursor(c.text);
    // Stops the test on a mismatch, so that below a cursor is present exactly when the row has a
    // time to compare.
    ASSERT_EQ(cursor.has_value(), c.micros.has_value());
    if (!cursor) continue;
    // The raw count is compared without conversion, so createdAt has to keep counting in
    // microseconds.
    EXPECT_EQ(cursor->createdAt.time_since_epoch().count(), *c.micros);
    EXPECT_EQ(cursor->id, id);
  }
}

}  // namespace
}  // namespace postwach::web
