// One table from an error's kind to the answer's status and text, and no
// internal text in any answer.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "web/failure.h"

namespace postwach::web {
namespace {

using core::Error;
using core::ErrorKind;

// An error as the store or an outside call gives it, under the module's
// prefixes, with everything a user must never read.
Error internalChain(ErrorKind kind) {
  // Only the cause is given the kind; the wrap below names none, so the expected statuses hold
  // only if wrapping passes it on. The text packs a database message, a SQLSTATE and a file path
  // together, and the leak check further down looks for pieces of it.
  Error cause("ERROR: invalid input syntax for type uuid: \"x\" (SQLSTATE 22P02) in "
              "/var/lib/postwach/dossiers/a.pdf",
              kind);
  return Error::wrap("store: get submission: ", std::move(cause));
}

TEST(Failure, EachKindHasItsStatusAndWords) {
  struct Row {
    ErrorKind kind;
    int status;
    // After the colon in stepped the same words go on in mid-sentence, so "Ungültige Eingabe"
    // becomes "ungültige Eingabe", while nouns such as "Dienst" or "Zeitüberschreitung" keep their
    // capital. That is why both texts are spelled out and not built from each other.
    std::string bare;     // no action explained it
    std::string stepped;  // an action's step failed
  };
  // Unavailable and Canceled share 503, so for these two only the text shows that the right row
  // was used.
  const std::vector<Row> table = {
      {ErrorKind::NotFound, 404, "Nicht gefunden", "Beitrag konnte nicht geladen werden: nicht gefunden"},
      {ErrorKind::Invalid, 400, "Ungültige Eingabe",
       "Beitrag konnte nicht geladen werden: ungültige Eingabe"},
      {ErrorKind::Conflict, 409, "Bereits vorhanden",
       "Beitrag konnte nicht geladen werden: bereits vorhanden"},
      {ErrorKind::Forbidden, 403, "Nicht erlaubt", "Beitrag konnte nicht geladen werden: nicht erlaubt"},
      {ErrorKind::Unavailable, 503, "Dienst vorübergehend nicht erreichbar",
       "Beitrag konnte nicht geladen werden: Dienst vorübergehend nicht erreichbar"},
      {ErrorKind::Upstream, 502, "Ungültige Antwort eines externen Dienstes",
       "Beitrag konnte nicht geladen werden: ungültige Antwort eines externen Dienstes"},
      {ErrorKind::Deadline, 504, "Zeitüberschreitung",
       "Beitrag konnte nicht geladen werden: Zeitüberschreitung"},
      {ErrorKind::Canceled, 503, "Anfrage abgebrochen",
       "Beitrag konnte nicht geladen werden: Anfrage abgebrochen"},
      {ErrorKind::Internal, 500, "Interner Fehler",
       "Beitrag konnte nicht geladen werden: interner Fehler"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(core::describe(row.kind));
    // The same internal chain goes out bare, as the cause of a failed step, and with one more
    // prefix around that step. The last two must read alike.
    std::vector<std::pair<Error, std::string>> errors = {
        {internalChain(row.kind), row.bare},
        {core::failedStep("Beitrag konnte nicht geladen werden", internalChain(row.kind)), row.stepped},
        // Wrapping again keeps kind and text.
        {Error::wrap("app: ", core::failedStep("Beitrag konnte nicht geladen werden",
                                               internalChain(row.kind))),
         row.stepped}};
    for (const auto& [err, text] : errors) {
      Response res;
      writeFailure(res, err);
      EXPECT_EQ(res.status, row.status);
      EXPECT_EQ(res.body, text + "\n");
      EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
      // Each piece occurs in the chain above or in the "app: " prefix. If those texts change,
      // change this list too, or the search passes without testing anything.
      for (const char* leak : {"store:", "SQLSTATE", "ERROR:", "/var/", "app:"}) {
        EXPECT_EQ(res.body.find(leak), std::string::npos) << leak << " in " << res.body;
      }
    }
  }
}

TEST(Failure, RoutesMayNameTheirOwnStatusAndActionsTheirOwnText) {
  // A route's table is consulted before the general one: Deadline becomes 502 here, where
  // statusFor without a table still gives 504. Kinds the table does not list keep their general
  // status, as NotFound shows with 404.
  const std::array<KindStatus, 1> archive = {KindStatus{ErrorKind::Deadline, 502}};
  // The explaining text reaches the user whole, in place of the general words for Deadline, and
  // the curl message beneath it stays out of the body.
  Error timeout = Error::explain("Zeitstempel fehlgeschlagen: TSA hat nicht innerhalb von 30 s geantwortet",
                                 Error("curl: operation timed out after 30000 ms", ErrorKind::Deadline));
  Response res;
  writeFailure(res, timeout, archive);
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "Zeitstempel fehlgeschlagen: TSA hat nicht innerhalb von 30 s geantwortet\n");
  EXPECT_EQ(statusFor(ErrorKind::Deadline), 504);
  EXPECT_EQ(statusFor(ErrorKind::NotFound, archive), 404);
}

TEST(Failure, WaitsAreToldRoundedUp) {
  struct Case {
    long long seconds;
    std::string text;
  };
  // The cases sit on both sides of each change of unit. 61 s is more than one minute, so it reads
  // as 2. 7140 s is exactly 119 minutes; 7141 s rounds up to 120, which is told as 2 hours, and
  // 7201 s already as 3. Zero still asks for one second, and a full day stays in hours.
  for (const Case& c : {Case{1, "1 Sekunde"}, Case{2, "2 Sekunden"}, Case{59, "59 Sekunden"},
                        Case{60, "1 Minute"}, Case{61, "2 Minuten"}, Case{360, "6 Minuten"},
                        Case{7140, "119 Minuten"}, Case{7141, "2 Stunden"},
                        Case{7200, "2 Stunden"}, Case{7201, "3 Stunden"}, Case{86400, "24 Stunden"},
                        Case{0, "1 Sekunde"}}) {
    EXPECT_EQ(waitText(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
  }
}

TEST(Failure, TooManyRequestsSaysWhenToComeBack) {
  Response res;
  writeError(res, 429, "Kontingent für Prüfungen erreicht. Bitte in 3 Minuten erneut versuchen.");
  // The header carries the exact 173 seconds, while the sentence for people says 3 minutes, the
  // same wait rounded up. The type set with the text must survive this second call.
  tooManyRequests(res, std::chrono::seconds(173));
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.headers.get("Retry-After"), "173");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace postwach::web
