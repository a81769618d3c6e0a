/*
 * The Or reads take the column index once from next() and use it twice, for the NULL test and for
 * the value, so the reader has moved on even when the conversion then fails.
 */
#include "db/row_reader.h"

namespace tarnhold::db {

std::string RowReader::TextOr(std::string_view if_null) {
  const int col = next();
  return std::string(nullAt(col) ? if_null : rows_.Get(row_, col));
}

Result<int64_t> RowReader::IntOr(int64_t if_null) {
  const int col = next();
  if (nullAt(col)) return if_null;
  return rows_.GetInt(row_, col);
}

Result<bool> RowReader::BoolOr(bool if_null) {
  const int col = next();
  if (nullAt(col)) return if_null;
  return rows_.GetBool(row_, col);
}

Result<double> RowReader::DoubleOr(double if_null) {
  const int col = next();
  if (nullAt(col)) return if_null;
  return rows_.GetDouble(row_, col);
}

Result<std::vector<std::string>> RowReader::TextArrayOr() {
  const int col = next();
  if (nullAt(col)) return std::vector<std::string>();
  return rows_.GetTextArray(row_, col);
}

// Columns passed over with Skip count as read. For a result of 5 columns, a scan that ends at
// index 4 or at 6 fails.
Status RowReader::Done() const {
  if (col_ == rows_.columns()) return Ok();
  return Fail(
      Errorf(Code::kInternal, "row {}: read {} columns of {}", row_, col_, rows_.columns()));
}

Error RowReader::outOfRange(int col) const {
  return Errorf(Code::kInvalidArgument, "row {} column {}: {} is out of range", row_, col,
                rows_.Get(row_, col));
}

}  // namespace tarnhold::db
