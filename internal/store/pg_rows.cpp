// Reading finished results: the typed accessors of a row in PostgreSQL's
// binary format, and the text form of the timestamps sent as parameters.
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "store/pg.h"

namespace postwach::store {
namespace {

// Type OIDs of the columns the store reads.
constexpr unsigned kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23,
                   kText = 25, kJson = 114, kTextArray = 1009, kVarchar = 1043, kTimestamp = 1114,
                   kTimestamptz = 1184, kUuid = 2950, kJsonb = 3802;

// Microseconds between the Unix epoch and PostgreSQL's epoch (2000-01-01 UTC).
constexpr std::int64_t kPgEpochOffsetMicros = 946684800LL * 1000000LL;

// Callers check the length first, because four bytes are read unconditionally. The cast to
// unsigned char keeps a byte of 0x80 or more from being sign-extended and overwriting the higher
// bits: 00 00 01 02 gives 258.
std::uint32_t readBE32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::uint64_t readBE64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

// Takes ownership of the result: PQclear is the deleter, so the caller must not clear it as well.
PgResult::PgResult(pg_result* result) : result_(result, PQclear) {}

int PgResult::rows() const { return PQntuples(result_.get()); }

// libpq hands back the count as text, and an empty string for commands that have none, which
// becomes 0 here.
std::int64_t PgResult::affectedRows() const {
  const char* tuples = PQcmdTuples(result_.get());
  return (tuples && *tuples) ? std::strtoll(tuples, nullptr, 10) : 0;
}

bool Row::isNull(int col) const { return PQgetisnull(result_, row_, col) == 1; }

// The typed accessors fetch their bytes through here, so type and NULL checks happen before
// decoding. The view points into the result's own memory and is valid only while that result
// lives.
std::string_view Row::raw(int col, unsigned expectedType) const {
  unsigned type = PQftype(result_, col);
  // Integer widths may differ because integer() decodes by length. jsonb is accepted only as
  // bytes, since its leading version byte would otherwise end up in the text.
  bool compatible =
      type == expectedType ||
      (expectedType == kText && (type == kVarchar || type == kName || type == kJson)) ||
      (expectedType == kInt8 && (type == kInt4 || type == kInt2)) ||
      (expectedType == kTimestamptz && type == kTimestamp) ||
      (expectedType == kBytea && (type == kJsonb || type == kJson));
  if (!compatible) {
    throw ScanError{"can't scan column " + std::string(PQfname(result_, col)) + " of type OID " +
                    std::to_string(type)};
  }
  // libpq returns an empty value for NULL, so without this check a NULL text would pass for an
  // empty string.
  if (isNull(col)) {
    throw ScanError{"can't scan NULL into column " + std::string(PQfname(result_, col))};
  }
  return {PQgetvalue(result_, row_, col),
          static_cast<std::size_t>(PQgetlength(result_, row_, col))};
}

std::string Row::text(int col) const { return std::string(raw(col, kText)); }

std::string Row::uuid(int col) const {
  std::string_view b = raw(col, kUuid);
  if (b.size() != 16) throw ScanError{"invalid UUID length"};
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping and 36
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto byte = static_cast<unsigned char>(b[i]);
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}

bool Row::boolean(int col) const {
  std::string_view b = raw(col, kBool);
  if (b.size() != 1) throw ScanError{"invalid boolean length"};
  return b[0] != 0;
}

std::int64_t Row::integer(int col) const {
  std::string_view b = raw(col, kInt8);
  switch (b.size()) {
    case 2:
      // Narrowing to the column's own width restores the sign before widening: ff fe is 65534
      // unsigned and becomes -2.
      return static_cast<std::int16_t>((static_cast<unsigned char>(b[0]) << 8) |
                                       static_cast<unsigned char>(b[1]));
    case 4:
      return static_cast<std::int32_t>(readBE32(b.data()));
    case 8:
      return static_cast<std::int64_t>(readBE64(b.data()));
    default:
      throw ScanError{"invalid integer length"};
  }
}

core::Timestamp Row::timestamp(int col) const {
  std::string_view b = raw(col, kTimestamptz);
  if (b.size() != 8) throw ScanError{"invalid timestamp length"};
  auto micros = static_cast<std::int64_t>(readBE64(b.data()));
  // A stored 0 becomes 946684800 seconds after the Unix epoch, which is 2000-01-01 00:00 UTC.
  return core::Timestamp(std::chrono::microseconds(micros + kPgEpochOffsetMicros));
}

std::string Row::bytes(int col) const {
  unsigned type = PQftype(result_, col);
  std::string_view b = raw(col, kBytea);
  // raw() lets several types through, so the column type is looked at again: only jsonb has a
  // version byte to check and strip.
  if (type == kJsonb) {
    if (b.empty() || b[0] != 1) throw ScanError{"unsupported jsonb format"};
    b.remove_prefix(1);
  }
  return std::string(b);
}

std::vector<std::string> Row::textArray(int col) const {
  std::string_view b = raw(col, kTextArray);
  if (b.size() < 12) throw ScanError{"invalid array header"};
  auto dims = static_cast<std::int32_t>(readBE32(b.data()));
  std::vector<std::string> out;
  // An empty array has no dimensions and ends after the 12-byte header, so this must come before
  // the 20-byte check.
  if (dims == 0) return out;
  if (dims != 1 || b.size() < 20) throw ScanError{"only one-dimensional text arrays are read"};
  auto count = static_cast<std::int32_t>(readBE32(b.data() + 12));
  // Elements start after the 12-byte header and 8 bytes for the one dimension. Each is a 4-byte
  // length and its bytes, so {ab,c} takes 20 + 6 + 5 = 31 bytes.
  std::size_t pos = 20;
  for (std::int32_t i = 0; i < count; ++i) {
    if (pos + 4 > b.size()) throw ScanError{"truncated array"};
    auto len = static_cast<std::int32_t>(readBE32(b.data() + pos));
    pos += 4;
    // Tested before the cast to size_t, which would turn -1 into a huge length.
    if (len < 0) throw ScanError{"NULL element in text array"};
    if (pos + static_cast<std::size_t>(len) > b.size()) throw ScanError{"truncated array"};
    out.emplace_back(b.substr(pos, static_cast<std::size_t>(len)));
    pos += static_cast<std::size_t>(len);
  }
  return out;
}

std::optional<std::string> Row::optionalText(int col) const {
  // NULL has to be caught first, because text() throws on it.
  if (isNull(col)) return std::nullopt;
  return text(col);
}

std::optional<std::string> Row::optionalUuid(int col) const {
  if (isNull(col)) return std::nullopt;
  return uuid(col);
}

std::optional<core::Timestamp> Row::optionalTimestamp(int col) const {
  if (isNull(col)) return std::nullopt;
  return timestamp(col);
}

std::string timestampParam(core::Timestamp t) {
  // ISO 8601 in UTC with microseconds, which PostgreSQL reads unambiguously.
  auto micros = t.time_since_epoch().count();
  auto seconds = static_cast<std::time_t>(micros / 1000000);
  auto fraction = micros % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives
  // second 0 and fraction -1, corrected to second -1 and 999999, printed as 1969-12-31
  // 23:59:59.999999+00.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &utc);
  // Zero padding keeps the fraction's scale: 42 microseconds must read .000042, not .42.
  std::snprintf(buffer + n, sizeof buffer - n, ".%06lld+00", static_cast<long long>(fraction));
  return buffer;
}

}  // namespace postwach::store
