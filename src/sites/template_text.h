// The vhost template language: plain text with double-brace actions, a
// small subset of Go's text/template that the panel's templates are written
// in. Supported: `{{ .Key }}` (value inserted verbatim; true/false for truth
// values; "<no value>" for an absent key), `{{ if .Key }}`, `{{ else }}`,
// `{{ else if .Key }}`, `{{ end }}`, comments `{{/* … */}}` and the trim
// markers `{{- ` and ` -}}`. Everything else fails to parse.
//
// Errors read as Go's do for a template named "template", so a panel
// operator sees the same text whichever renderer checked the file:
// "template: template:2: unclosed action".
//
// Thread safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace tarnhold::sites {

// The values a template sees: texts and truth values, by key.
using TemplateValue = std::variant<std::string, bool>;
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;

// Parses `text` as a template named "template" and executes it with `data`.
Result<std::string> ExecuteTemplateText(std::string_view text, const TemplateData& data);

}  // namespace tarnhold::sites
