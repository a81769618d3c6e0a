// Rows: a fully fetched result set in text form, and the conversions of its
// columns. A NULL column reads as absent (nullopt, or an error from the
// typed readers), never as a zero value; so does a row or column out of
// range.
//
// Thread safety: a Rows belongs to one task at a time; its const readers may
// be shared once nobody moves or destroys it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnhold::db {

class Rows {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  Rows() = default;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  int size() const;
  bool empty() const { return size() == 0; }
  int columns() const;
  // Rows affected by INSERT/UPDATE/DELETE (0 for other statements).
  int64_t Affected() const;
  // The server's command tag, e.g. "INSERT 0 1" or "ROLLBACK".
  std::string_view Command() const;

  bool IsNull(int row, int col) const;
  // The text of a column; empty for NULL.
  std::string_view Get(int row, int col) const;
  std::optional<std::string> GetOpt(int row, int col) const;
  Result<int64_t> GetInt(int row, int col) const;
  Result<double> GetDouble(int row, int col) const;
  Result<bool> GetBool(int row, int col) const;
  // Reads timestamp and timestamptz text ("2026-12-15 11:20:03.25" with an
  // optional "+00"/"+05:30" offset); no offset means UTC.
  Result<TimePoint> GetTime(int row, int col) const;
  // Reads a one-dimensional text[] literal ("{a,\"b c\",NULL}"; NULL
  // elements become empty strings).
  Result<std::vector<std::string>> GetTextArray(int row, int col) const;
  // Nullable forms: NULL is nullopt, anything else converts as above.
  Result<std::optional<int64_t>> GetOptInt(int row, int col) const;
  Result<std::optional<TimePoint>> GetOptTime(int row, int col) const;

  // Internal: takes ownership of a PGresult.
  explicit Rows(void* pg_result);

 private:
  void* res_ = nullptr;  // PGresult*
};

}  // namespace tarnhold::db
