/*
 * Carries the default vhost template in the program and uses it to seed the `templates` table and
 * the disk, and to put back files that have gone missing before they are rendered. Initialize
 * handles slugs that have no row yet, VerifyAndRestore walks the enabled rows, and
 * RenderTemplateWithRecovery repairs the one path it is given. The walk finds a default by slug,
 * while the render path has no row at hand and goes by file name. Both leave an existing file
 * alone, whatever its content.
 */
#include "sites/templates.h"

#include <map>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"

namespace tarnhold::sites {

namespace {

// Single braces and nginx variables such as $uri pass through as text. The slash after AcmeWebroot
// matches the one ending the location, since alias replaces that prefix: with /srv/acme, a request
// for .../acme-challenge/abc reads /srv/acme/abc.
constexpr char kDefaultVhost[] = R"(
server {
    listen 80;
    server_name {{ .Domain }};

    root {{ .RootPath }};
    index index.html index.htm;

    access_log {{ .AccessLog }};
    error_log {{ .ErrorLog }};

    location /.well-known/acme-challenge/ {
        alias {{ .AcmeWebroot }}/;
        try_files $uri =404;
    }

    location / {
        try_files $uri $uri/ =404;
    }
}
)";

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// The pointer leads into the static list of DefaultTemplates, so it stays valid; null means no
// match. The first match wins, so defaults need distinct slugs and file names.
const DefaultTemplate* FindBy(std::string DefaultTemplate::*field, std::string_view value) {
  for (const auto& d : DefaultTemplates())
    if (d.*field == value) return &d;
  return nullptr;
}

Status restoreTemplateFile(const std::string& path) {
  std::string name = BaseName(path);
  const DefaultTemplate* def = FindBy(&DefaultTemplate::FileName, name);
  if (!def)
    return Fail(Errorf(Code::kNotFound, "no default template found with filename {}", name));
  std::string dir = DirName(path);
  TRY_CTX(fs::MkdirAll(dir, kDirMode), "create directory {}", dir);
  TRY_CTX(fs::WriteFileAtomic(path, def->Content, kFileMode), "write template file");
  return Ok();
}

}  // namespace

const std::vector<DefaultTemplate>& DefaultTemplates() {
  static const std::vector<DefaultTemplate> kDefaults = {{
      .Name = "Default NGINX VHost",
      .Slug = kDefaultVhostSlug,
      .Type = "nginx_vhost",
      .Version = "1.0",
      .Description = "Default nginx virtual host template",
      .FileName = "default-vhost.tarnt",
      .Content = kDefaultVhost,
  }};
  return kDefaults;
}

Status Initializer::Initialize(const Context& ctx) {
  TRY(fs::MkdirAll(template_dir_, kDirMode));
  for (const auto& def : DefaultTemplates()) {
    auto rows = TRY(db_.Query(ctx, "SELECT EXISTS(SELECT 1 FROM templates WHERE slug = $1)",
                              {db::Text(def.Slug)}));
    // A row is enough to skip the slug, even if its file is gone; restoring that is left to the
    // other two paths.
    if (TRY(rows.GetBool(0, 0))) continue;
    std::string dir = JoinPath(template_dir_, def.Type);
    TRY(fs::MkdirAll(dir, kDirMode));
    std::string path = JoinPath(dir, def.FileName);
    // The file goes first, so a failed insert leaves a file without a row, and the next run writes
    // it again and retries. The other order could leave a row pointing at nothing.
    TRY(fs::WriteFileAtomic(path, def.Content, kFileMode));
    auto ins = db_.Exec(ctx,
                        "INSERT INTO templates (name, slug, type, template_path, description, "
                        "version, enabled, is_system) VALUES ($1,$2,$3,$4,$5,$6,TRUE,TRUE)",
                        {db::Text(def.Name), db::Text(def.Slug), db::Text(def.Type), db::Text(path),
                         db::Text(def.Description), db::Text(def.Version)});
    if (!ins) return Fail(Wrapf(ins.error(), "insert template {}", def.Slug));
  }
  return Ok();
}

Status Initializer::VerifyAndRestore(const Context& ctx) {
  TRY(fs::MkdirAll(template_dir_, kDirMode));
  auto rows =
      TRY_CTX(db_.Query(ctx, "SELECT slug, template_path FROM templates WHERE enabled = true"),
              "query templates");
  for (int i = 0; i < rows.size(); ++i) {
    std::string slug(rows.Get(i, 0));
    std::string path(rows.Get(i, 1));
    auto st = TRY_CTX(fs::Stat(path), "stat template file {}", path);
    if (st) continue;
    // Only built-in slugs can be restored. Another enabled template whose file is missing ends the
    // walk with kNotFound, and the rows after it are not checked.
    const DefaultTemplate* def = FindBy(&DefaultTemplate::Slug, slug);
    if (!def)
      return Fail(
          Errorf(Code::kNotFound, "template {} not found in defaults, cannot restore", slug));
    std::string dir = DirName(path);
    TRY_CTX(fs::MkdirAll(dir, kDirMode), "create directory {}", dir);
    TRY_CTX(fs::WriteFileAtomic(path, def->Content, kFileMode), "restore template file {}", path);
    out::Printf("[TemplateRecovery] Restored missing template: {} -> {}\n", EscapeField(slug),
                EscapeField(path));
  }
  return Ok();
}

Result<std::string> RenderTemplate(const std::string& path, const TemplateData& data) {
  std::string text = TRY(ReadFile(path));
  return ExecuteTemplateText(text, data);
}

Result<std::string> RenderTemplateWithRecovery(const Context&, const std::string& path,
                                               const TemplateData& data) {
  // An empty result means the file is missing and leads to a restore; a failed stat is returned as
  // an error without writing anything.
  auto st = TRY_CTX(fs::Stat(path), "check template path");
  if (!st) {
    if (auto restored = restoreTemplateFile(path); !restored)
      return Fail(Wrapf(restored.error(), "template file missing at {} and restore failed", path));
    log::Logf("[TemplateRecovery] Restored missing template file: {}", EscapeField(path));
  }
  return RenderTemplate(path, data);
}

}  // namespace tarnhold::sites
