// ProvisioningStep: one row of a provisioning task's ordered step list, as
// the account and certificate handlers read it. Only what a handler needs to
// run the step is read; names, progress, output and times stay in the row.
//
// Thread safety: a plain value.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarnhold::accounts {

struct ProvisioningStep {
  std::string ID;       // "id"
  std::string TaskID;   // "task_id"
  std::string StepKey;  // "step_key"
  int StepOrder = 0;    // "step_order"
  std::string Status;   // "status"
  // "payload": the step's parameters. Empty when the column is NULL or does
  // not hold a JSON object.
  nlohmann::json::object_t Payload;
};

}  // namespace tarnhold::accounts
