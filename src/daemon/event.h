// The queue message envelope: what the panel pushes onto the Redis lists,
// decoded into an Event, plus the event types the daemon listens for.
//
// Decoding rules: the top level is a JSON object; envelope keys match
// without regard to ASCII case (an exactly spelled key wins over a
// differently cased one); unknown keys are ignored; null leaves a field
// empty; any other wrong JSON kind, or a timestamp that is not RFC 3339
// text, fails the whole message. Inside Payload and Metadata every number
// becomes a double, so handlers see one numeric kind whatever the sender
// wrote.
//
// Thread safety: Event is a plain value; DecodeEvent is a pure function.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnhold::daemon {

using EventType = std::string;

inline constexpr std::string_view kEventUserProvisioningRequested = "user.provisioning.requested";
inline constexpr std::string_view kEventUserDeprovisioningRequested =
    "user.deprovisioning.requested";
inline constexpr std::string_view kEventNginxRuntimeAction = "nginx.runtime.action";
inline constexpr std::string_view kEventSiteConfigRequested = "site.config.requested";
inline constexpr std::string_view kEventSiteDeletionRequested = "site.deletion.requested";
inline constexpr std::string_view kEventFileUploadRequested = "file.upload.requested";
inline constexpr std::string_view kEventFileArchiveRequested = "file.archive.requested";
inline constexpr std::string_view kEventSiteBackupRequested = "site.backup.requested";
inline constexpr std::string_view kEventDatabaseActionRequested = "database.action.requested";
inline constexpr std::string_view kEventSslIssue = "ssl.issue";
inline constexpr std::string_view kEventSslInstall = "ssl.install";

// Every queued event type, in the order its list is served: when several
// lists hold messages, the earlier type goes first.
inline constexpr std::array<std::string_view, 11> kQueuedEventTypes = {
    kEventUserProvisioningRequested,
    kEventUserDeprovisioningRequested,
    kEventNginxRuntimeAction,
    kEventSiteConfigRequested,
    kEventSiteDeletionRequested,
    kEventFileUploadRequested,
    kEventFileArchiveRequested,
    kEventSiteBackupRequested,
    kEventDatabaseActionRequested,
    kEventSslIssue,
    kEventSslInstall,
};

struct Event {
  EventType Type;
  std::string ID;
  // nullopt when the message carried no timestamp (absent or null).
  std::optional<std::chrono::system_clock::time_point> Timestamp;
  std::string SourceID;
  std::string NodeID;
  std::optional<std::string> UserID;
  // Always JSON objects (empty when absent or null).
  nlohmann::json Payload = nlohmann::json::object();
  nlohmann::json Metadata = nlohmann::json::object();
};

// Decodes one message. Errors read "<key>: <what is wrong>" for a bad
// member, or describe the JSON syntax error.
Result<Event> DecodeEvent(std::string_view text);

// The message text with the value, of whatever kind, of every member whose
// decoded key name contains pass, secret, token, key, credential or auth
// (any case) replaced by "[REDACTED]", for log lines that show a raw
// message. Works on malformed text too: it only looks for quoted keys
// followed by a colon, and a value cut off hides everything after it.
std::string RedactSecrets(std::string_view raw);

}  // namespace tarnhold::daemon
