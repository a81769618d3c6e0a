// JSONB: a string-keyed JSON object kept in a PostgreSQL JSONB column (the
// nginx runtime records carry their tags and metadata this way). Kept apart
// from site.h so that only the code that handles such columns pulls in the
// JSON library.
//
// Thread safety: a plain value; distinct objects may be used from distinct
// threads.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "db/pool.h"

namespace tarnhold::sites {

struct JSONB {
  using Object = nlohmann::json::object_t;

  // nullopt is the absent object, written to the column as JSON null.
  std::optional<Object> object;

  // The column value to write: the JSON encoding of the object, or "null"
  // when it is absent. Invalid UTF-8 in strings is replaced, never thrown.
  db::Param Value() const;

  // Reads a column value: text is decoded as JSON into the object (JSON
  // null makes it absent). Text that is not JSON, or JSON that is not an
  // object, is an error and leaves the object as it was. A database NULL
  // (nullopt) leaves the object untouched and succeeds.
  Status Scan(const std::optional<std::string>& src);

  bool operator==(const JSONB&) const = default;
};

}  // namespace tarnhold::sites
