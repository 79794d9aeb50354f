#pragma once
// The four row patterns, each wrapping failures in the operation's message.
// Private to the store's sources.
#include <string>
#include <string_view>
#include <vector>

#include "store/pg.h"
#include "store/store.h"

namespace postwach::store::detail {

template <class T>
using MapRow = T (*)(const Row&);

// Pattern 1 and 2: one row. With notFound, no row (or a key that is no
// valid value of its column) gives ErrNotFound itself;
// otherwise the operation's message around "no rows in result set".
template <class T>
core::Result<T> one(Pool& pool, Ctx ctx, std::string_view sql, std::span<const Param> params,
                    MapRow<T> map, std::string_view message, bool notFound) {
  auto row = queryOne<T>(pool, ctx, sql, params, map);
  if (row) return row;
  // An identifier that cannot even be read as one names no row either.
  if (notFound && (core::isError(row.error(), ErrNoRows) ||
                   core::isError(row.error(), ErrMalformedValue) ||
                   core::isError(row.error(), ErrNulParameter))) {
    return core::fail(ErrNotFound);
  }
  return core::wrapped(message, std::move(row.error()));
}

// Pattern 3: a command; returns the affected rows.
inline core::Result<std::int64_t> command(Pool& pool, Ctx ctx, std::string_view sql,
                                          std::span<const Param> params,
                                          std::string_view message) {
  auto count = execCommand(pool, ctx, sql, params);
  if (!count) return core::wrapped(message, std::move(count.error()));
  return count;
}

// Pattern 4: a list.
template <class T>
core::Result<std::vector<T>> list(Pool& pool, Ctx ctx, std::string_view sql,
                                  std::span<const Param> params, MapRow<T> map,
                                  std::string_view scanMessage, std::string_view message) {
  return queryList<T>(pool, ctx, sql, params, map, scanMessage, message);
}

inline Param boolean(bool value) { return text(value ? "true" : "false"); }

// A TEXT[] parameter in PostgreSQL's array literal form.
std::string textArrayLiteral(std::span<const std::string> values);

}  // namespace postwach::store::detail
