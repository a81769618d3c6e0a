// Vhost templates: the built-in defaults, the start-up initialiser that
// registers and repairs them (rows of `templates` pointing at files under
// the template directory), and the renderer that recreates a missing
// default file before rendering.
//
// Thread safety: Initializer holds only the querier and a path; any number
// of renders may run at once. Two renders that find the same default file
// missing both write the same content, each through its own temporary file.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"
#include "sites/template_text.h"

namespace tarnhold::sites {

struct DefaultTemplate {
  std::string Name;
  std::string Slug;
  std::string Type;
  std::string Version;
  std::string Description;
  std::string FileName;
  std::string Content;
};

// The built-in templates, in registration order.
const std::vector<DefaultTemplate>& DefaultTemplates();

inline constexpr char kDefaultVhostSlug[] = "default-nginx-vhost";

class Initializer {
 public:
  Initializer(db::Querier& db, std::string template_dir)
      : db_(db), template_dir_(std::move(template_dir)) {}

  // Registers every default that has no row yet, writing its file.
  Status Initialize(const Context& ctx);
  // Recreates the missing files of enabled templates from the defaults.
  Status VerifyAndRestore(const Context& ctx);

 private:
  db::Querier& db_;
  std::string template_dir_;
};

// Renders the template file at `path` with `data`.
Result<std::string> RenderTemplate(const std::string& path, const TemplateData& data);
// As RenderTemplate, but a missing file whose name is a default's is first
// restored with the built-in content.
Result<std::string> RenderTemplateWithRecovery(const Context& ctx, const std::string& path,
                                               const TemplateData& data);

}  // namespace tarnhold::sites
