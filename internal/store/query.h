#pragma once
// The four row patterns the store's operations are written in: each runs
// one statement on the pool, reads its rows with the operation's row mapper
// and wraps failures in the operation's message. Private to the store's
// sources and its tests.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/pg.h"
#include "store/store.h"

namespace postwach::store::detail {

template <class T>
using MapRow = T (*)(const Row&);

// How a one-row read fails. With notFound, no row (or a key that is no
// valid value of its column) gives ErrNotFound itself; otherwise the
// operation's message around the cause, "no rows in result set" for no row.
inline std::unexpected<core::Error> oneRowFailed(core::Error cause, std::string_view message,
                                                 bool notFound) {
  // An identifier that cannot even be read as one names no row either.
  if (notFound && (core::isError(cause, ErrNoRows) || core::isError(cause, ErrMalformedValue) ||
                   core::isError(cause, ErrNulParameter))) {
    return core::fail(ErrNotFound);
  }
  return core::wrapped(message, std::move(cause));
}

// Pattern 1 and 2: exactly one row.
template <class T>
core::Result<T> one(Pool& pool, Ctx ctx, std::string_view sql, std::span<const Param> params,
                    MapRow<T> map, std::string_view message, bool notFound) {
  auto result = pool.exec(ctx, sql, params);
  if (!result) return oneRowFailed(std::move(result.error()), message, notFound);
  if (result->rows() == 0) return oneRowFailed(core::Error(ErrNoRows), message, notFound);
  try {
    return map(Row(*result, 0));
  } catch (const ScanError& e) {
    return core::wrapped(message, core::Error(e.message));
  }
}

// Pattern 3: a command; returns the number of affected rows.
inline core::Result<std::int64_t> command(Pool& pool, Ctx ctx, std::string_view sql,
                                          std::span<const Param> params, std::string_view message) {
  auto result = pool.exec(ctx, sql, params);
  if (!result) return core::wrapped(message, std::move(result.error()));
  return result->affectedRows();
}

// Pattern 4: a list. A row that cannot be read fails with scanMessage
// around the cause, a statement that fails with message.
template <class T>
core::Result<std::vector<T>> list(Pool& pool, Ctx ctx, std::string_view sql,
                                  std::span<const Param> params, MapRow<T> map,
                                  std::string_view scanMessage, std::string_view message) {
  auto result = pool.exec(ctx, sql, params);
  if (!result) return core::wrapped(message, std::move(result.error()));
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(result->rows()));
  for (int i = 0; i < result->rows(); ++i) {
    try {
      out.push_back(map(Row(*result, i)));
    } catch (const ScanError& e) {
      return core::wrapped(scanMessage, core::Error(e.message));
    }
  }
  return out;
}

inline Param boolean(bool value) { return text(value ? "true" : "false"); }

// A TEXT[] parameter in PostgreSQL's array literal form.
std::string textArrayLiteral(std::span<const std::string> values);

}  // namespace postwach::store::detail
