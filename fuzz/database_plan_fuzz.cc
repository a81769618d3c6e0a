// Fuzzes value reading, validation and statement building of the database
// actions. Any payload gives an error or a statement whose quoted parts,
// read back the way the server reads them, are exactly the values sent,
// and whose unquoted text holds nothing but keywords, names and
// punctuation that cannot end or start a statement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "databases/database_actions.h"
#include "databases/mysql_admin.h"

namespace {

using json = nlohmann::json;
using namespace tarnhold::databases;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Parsed {
  std::vector<std::string> literals;
  std::vector<std::string> idents;  // raw, between backticks, `` undone
  std::string outside;
};

// Reads string literals with the server's backslash escapes and quoted
// identifiers; aborts on an unterminated quote.
Parsed Parse(std::string_view sql) {
  Parsed p;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'') {
      std::string v;
      for (++i;; ++i) {
        Check(i < sql.size());
        if (sql[i] == '\\') {
          Check(i + 1 < sql.size());
          char e = sql[++i];
          switch (e) {
            case '0':
              v += '\0';
              break;
            case 'n':
              v += '\n';
              break;
            case 'r':
              v += '\r';
              break;
            case 't':
              v += '\t';
              break;
            case 'b':
              v += '\b';
              break;
            case 'Z':
              v += '\x1a';
              break;
            case '%':
            case '_':
              v += '\\';
              v += e;
              break;
            default:
              v += e;
          }
        } else if (sql[i] == '\'') {
          if (i + 1 < sql.size() && sql[i + 1] == '\'') {
            v += '\'';
            ++i;
          } else {
            break;
          }
        } else {
          v += sql[i];
        }
      }
      p.literals.push_back(v);
      p.outside += 'L';
    } else if (c == '`') {
      std::string v;
      for (++i;; ++i) {
        Check(i < sql.size());
        if (sql[i] == '`') {
          if (i + 1 < sql.size() && sql[i + 1] == '`') {
            v += '`';
            ++i;
          } else {
            break;
          }
        } else {
          v += sql[i];
        }
      }
      p.idents.push_back(v);
      p.outside += 'I';
    } else {
      p.outside += c;
    }
  }
  return p;
}

// A database name as a grant pattern, escapes undone.
std::string Unpattern(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool adopt = data[0] & 1;
  json payload = json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                             nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return 0;
  // Inside the daemon every number is a double.
  if (payload.contains("name") && payload["name"].is_number()) {
    payload["name"] = payload["name"].get<double>();
  }
  auto plan = planStatement(payload, ReservedAccounts{"tarnhold_admin", "root"}, adopt);
  if (!plan) return 0;
  const Parsed p = Parse(plan->sql);
  for (char c : p.outside) {
    Check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == ' ' || c == ',' || c == '@' || c == '.' || c == '*');
  }
  const std::string action = plan->action;
  std::string host = dbStringValue(payload, "host");
  if (host.empty()) host = "localhost";
  const std::string user = dbStringValue(payload, "username");
  if (action == "create_database" || action == "delete_database") {
    Check(p.literals.empty() &&
          p.idents == std::vector<std::string>{dbStringValue(payload, "name")});
  } else if (action == "create_user" || action == "set_password") {
    Check(p.idents.empty());
    Check(p.literals == (std::vector<std::string>{user, host, dbStringValue(payload, "password")}));
  } else if (action == "delete_user") {
    Check(p.idents.empty() && p.literals == (std::vector<std::string>{user, host}));
  } else if (action == "assign_user") {
    Check(p.literals == (std::vector<std::string>{user, host}));
    Check(p.idents.size() == 1 && Unpattern(p.idents[0]) == dbStringValue(payload, "database"));
    Check(p.idents[0].find_first_of("%_") == std::string::npos ||
          p.idents[0].find('\\') != std::string::npos);
  } else {
    Check(false);
  }
  return 0;
}
