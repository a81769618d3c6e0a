// RowReader: reads one row's columns left to right and keeps the column
// index, so a repository's scan lists its fields in the order of its SELECT
// and never counts columns by hand:
//
//   db::RowReader r(rows, row);
//   site.ID = r.Text();
//   site.NodePort = TRY(r.OptInt<int>());
//   site.CreatedAt = TRY(r.Time());
//   TRY(r.Done());
//
// Every read moves to the next column, failed ones too. The strict readers
// fail on NULL; the Opt forms read NULL as nullopt; the Or forms read NULL as
// the given value (for tables whose NULLs mean "zero"). Done fails when the
// scan did not read exactly the result's columns, which catches a column
// list and a scan that drifted apart.
//
// Thread safety: one reader per task; it only reads the Rows it was given.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/rows.h"

namespace tarnhold::db {

class RowReader {
 public:
  using TimePoint = Rows::TimePoint;

  // The rows must outlive the reader.
  RowReader(const Rows& rows, int row) : rows_(rows), row_(row) {}

  // NULL reads as the empty string.
  std::string Text() { return std::string(rows_.Get(row_, next())); }
  std::string TextOr(std::string_view if_null);
  std::optional<std::string> OptText() { return rows_.GetOpt(row_, next()); }

  Result<int64_t> Int() { return rows_.GetInt(row_, next()); }
  Result<int64_t> IntOr(int64_t if_null);
  // The integer type the field holds; a value that does not fit is an error.
  template <std::integral T = int64_t>
  Result<std::optional<T>> OptInt() {
    const int col = next();
    auto v = TRY(rows_.GetOptInt(row_, col));
    if (!v) return std::optional<T>();
    if (!std::in_range<T>(*v)) return Fail(outOfRange(col));
    return std::optional<T>(static_cast<T>(*v));
  }

  Result<bool> Bool() { return rows_.GetBool(row_, next()); }
  Result<bool> BoolOr(bool if_null);
  Result<double> Double() { return rows_.GetDouble(row_, next()); }
  Result<double> DoubleOr(double if_null);

  Result<TimePoint> Time() { return rows_.GetTime(row_, next()); }
  Result<std::optional<TimePoint>> OptTime() { return rows_.GetOptTime(row_, next()); }

  Result<std::vector<std::string>> TextArray() { return rows_.GetTextArray(row_, next()); }
  // NULL reads as the empty list.
  Result<std::vector<std::string>> TextArrayOr();

  // Steps over columns the scan does not keep.
  void Skip(int n = 1) { col_ += n; }
  // The index of the next column to read.
  int column() const { return col_; }
  // Succeeds when every column of the result was read, no more and no less.
  Status Done() const;

 private:
  int next() { return col_++; }
  bool nullAt(int col) const { return rows_.IsNull(row_, col); }
  Error outOfRange(int col) const;

  const Rows& rows_;
  int row_;
  int col_ = 0;
};

}  // namespace tarnhold::db
