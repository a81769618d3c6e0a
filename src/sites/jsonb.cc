/*
 * Converts the optional object to and from column text; Scan decodes into a local first, so object
 * changes only once the text has proved to be null or an object.
 */
#include "sites/jsonb.h"

namespace tarnhold::sites {

db::Param JSONB::Value() const {
  if (!object) return db::Text("null");
  return nlohmann::json(*object).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status JSONB::Scan(const std::optional<std::string>& src) {
  if (!src) return Ok();
  nlohmann::json decoded;
  try {
    decoded = nlohmann::json::parse(*src);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf(Code::kInvalidArgument, "decode JSONB: {}", e.what()));
  }
  // Matches the "null" Value writes, so an absent object survives a round trip.
  if (decoded.is_null()) {
    object.reset();
    return Ok();
  }
  if (!decoded.is_object()) {
    return Fail(Errorf(Code::kInvalidArgument, "decode JSONB: {} is not a JSON object",
                       decoded.type_name()));
  }
  object = std::move(decoded.get_ref<Object&>());
  return Ok();
}

}  // namespace tarnhold::sites
