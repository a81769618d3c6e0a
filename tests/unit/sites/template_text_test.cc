/*
 * Exercises ExecuteTemplateText, which renders a subset of Go's text/template from a map of
 * strings and booleans, and then the built-in vhost template that depends on it. The tables cover
 * three outcomes: rendered text, parse errors worded as Go words them, and refusal of constructs
 * outside the subset. The last test renders the default vhost and compares the whole result, so it
 * guards the template and the renderer together.
 */
#include "sites/template_text.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "sites/templates.h"

namespace tarnhold::sites {
namespace {

TEST(TemplateText, RendersFieldsAndConditionals) {
  TemplateData data = {{"Domain", std::string("x.test")},
                       {"SSLEnabled", false},
                       {"On", true},
                       {"Empty", std::string()}};
  struct Case {
    std::string text, want;
  };
  // False, an empty string and a missing key all select the else branch, yet a missing key prints
  // as "<no value>". A dash inside the delimiters trims white space, newlines included, so the
  // text around the trimmed Domain becomes "ax.testb". Braces outside an action are plain text.
  const Case cases[] = {
      {"a{{.Domain}}b{{ .Domain }}", "ax.testbx.test"},
      {"{{ .Missing }}", "<no value>"},
      {"{{ .SSLEnabled }}|{{.On}}", "false|true"},
      {"{{ if .Empty }}A{{ else }}B{{ end }}", "B"},
      {"{{ if .SSLEnabled }}A{{ else }}B{{ end }}", "B"},
      {"{{ if .Missing }}A{{ else }}B{{ end }}", "B"},
      {"{{ if .On }}A{{ else }}B{{ end }}", "A"},
      {"{{ if .Domain }}A{{ end }}", "A"},
      {"{{if .Empty}}1{{else if .On}}2{{else}}3{{end}}", "2"},
      {"{{if .Empty}}1{{else if .Missing}}2{{else}}3{{end}}", "3"},
      {"{ } }} {{/* a\ncomment */}}$uri", "{ } }} $uri"},
      {"a  \n {{- .Domain -}} \n b", "ax.testb"},
      {"{{.Domain\n}}", "x.test"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ExecuteTemplateText(c.text, data);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The texts Go's text/template gives for a template named "template".
TEST(TemplateText, ParseErrorsReadAsGoReportsThem) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"line1\n{{", "template: template:2: unclosed action"},
      {"server {\n# {{ .Domain\n", "template: template:3: unclosed action started at template:2"},
      {"{{ .Domain", "template: template:1: unclosed action"},
      {"{{ end }}", "template: template:1: unexpected {{end}}"},
      {"{{ else }}", "template: template:1: unexpected {{else}}"},
      {"{{ }}", "template: template:1: missing value for command"},
      {"{{ if }}x{{ end }}", "template: template:1: missing value for if"},
      {"{{ if .SSLEnabled }}\nx\n", "template: template:3: unexpected EOF"},
      {"{{ if .A }}{{ else }}{{ else }}{{ end }}",
       "template: template:1: expected end; found {{else}}"},
      {"{{ end .X }}", "template: template:1: unexpected \".X\" in end"},
      {"{{ .Domain; }}", "template: template:1: bad character U+003B ';'"},
      {"{{ .A ; }}", "template: template:1: unexpected \";\" in operand"},
      {"{{ foo }}", "template: template:1: function \"foo\" not defined"},
      {"{{ \"abc }}", "template: template:1: unterminated quoted string"},
      {"a\n{{/* x }}", "template: template:2: unclosed comment"},
      {"{{/* x */ .A }}", "template: template:1: comment ends before closing delimiter"},
      {"{{ \x01 }}", "template: template:1: unrecognized character in action: U+0001"},
      {"{{ (.A }}", "template: template:1: unclosed left paren"},
  };
  for (const auto& c : cases) {
    // No data is passed, so the outcome can depend only on the template text.
    auto got = ExecuteTemplateText(c.text, {});
    ASSERT_FALSE(got) << Quote(c.text) << " rendered " << Quote(*got);
    EXPECT_EQ(got.error().Message(), c.want) << Quote(c.text);
  }
}

TEST(TemplateText, RefusesConstructsBeyondTheSubset) {
  for (std::string text :
       {"{{ range .A }}{{ end }}", "{{ . }}", "{{ .A | .B }}", "{{ .A.B }}", "{{ .A .B }}",
        "{{ $x := .A }}", "{{ template \"x\" }}", "{{ 3 }}", "{{ true }}"}) {
    // The field A exists, so a refusal is due to the construct and not to a missing value. Failing
    // is better than rendering something other than what Go would.
    auto got = ExecuteTemplateText(text, {{"A", std::string("a")}});
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().Message().starts_with("template: template:1: "))
        << got.error().Message();
  }
}

TEST(DefaultTemplates, DefaultVhostIsTheFixedText) {
  const auto& defs = DefaultTemplates();
  ASSERT_EQ(defs.size(), 1u);
  const auto& d = defs[0];
  EXPECT_EQ(d.Slug, "default-nginx-vhost");
  EXPECT_EQ(d.FileName, "default-vhost.tarnt");
  // An edit to the template has to update this size as well as the text expected below.
  EXPECT_EQ(d.Content.size(), 356u);
  // A field left out here would show up as "<no value>" in the output. The webroot has no final
  // slash because the template adds it after the field.
  auto got = ExecuteTemplateText(
      d.Content, {{"Domain", std::string("a.test")},
                  {"RootPath", std::string("/srv/a/public_html")},
                  {"AccessLog", std::string("/srv/a/logs/access.log")},
                  {"ErrorLog", std::string("/srv/a/logs/error.log")},
                  {"AcmeWebroot", std::string("/srv/a/public_html/.well-known/acme-challenge")}});
  ASSERT_TRUE(got);
  // The raw string opens with a newline, so the template has to start with one too.
  EXPECT_EQ(*got, R"(
server {
    listen 80;
    server_name a.test;

    root /srv/a/public_html;
    index index.html index.htm;

    access_log /srv/a/logs/access.log;
    error_log /srv/a/logs/error.log;

    location /.well-known/acme-challenge/ {
        alias /srv/a/public_html/.well-known/acme-challenge/;
        try_files $uri =404;
    }

    location / {
        try_files $uri $uri/ =404;
    }
}
)");
}

}  // namespace
}  // namespace tarnhold::sites
