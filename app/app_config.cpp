/*
 * Builds the configuration from the embedded page files and serves those files. Building fails if
 * any page file does not decode. Serving looks a file up by key and decodes it again on each
 * request. For the index page it also inlines the given shell scripts right after the opening head
 * tag. The inline scripts run only if the policy header lists their digests, so served_policy and
 * serve_page_file are meant to get the same script list.
 */
#include "app/app_config.h"

#include "platform/path_text.h"

namespace morvek::app {

// Generated at build time from src/ and the shell's scripts.
std::span<const EmbeddedFile> generated_page_files();
std::span<const EmbeddedFile> generated_shell_scripts();

std::span<const EmbeddedFile> embedded_page_files() { return generated_page_files(); }
std::span<const EmbeddedFile> embedded_shell_scripts() { return generated_shell_scripts(); }

std::expected<AppConfig, std::string> build_app_config() {
  AppConfig config;
  config.window.title = config.product_name;
  config.page_files = embedded_page_files();
  // Every file is decoded once here and the text is discarded, so a damaged file fails startup
  // rather than a later request.
  for (const EmbeddedFile& file : config.page_files) {
    if (!plain_content(file)) {
      return std::unexpected("el archivo de la página " + std::string(file.key) + " está dañado");
    }
  }
  return config;
}

std::string served_policy(const AppConfig& config, std::span<const EmbeddedFile* const> scripts) {
  std::string policy(config.content_security_policy);
  // The configured policy has no script-src, so one is appended with a "; " separator; with no
  // scripts it ends in "script-src 'self'".
  policy += "; script-src 'self'";
  for (const EmbeddedFile* script : scripts) {
    policy += ' ';
    policy += script->digest;
  }
  return policy;
}

namespace {

// Where the injected scripts go: right after the opening head tag, else at the very start.
size_t injection_point(std::string_view html) {
  // Searches a lowercased copy so that "<HEAD>" and "<Head lang=…>" match as well.
  const std::string lower = platform::ascii_lower(html);
  size_t at = 0;
  while ((at = lower.find("<head", at)) != std::string::npos) {
    const char next = at + 5 < lower.size() ? lower[at + 5] : '\0';
    // Only a tag that ends right after "head" counts. For "<header>" the next character is 'e', so
    // the search moves 5 on and keeps looking.
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
      const size_t close = lower.find('>', at);
      // An opening head tag with no closing '>' puts the scripts at the start.
      return close == std::string::npos ? 0 : close + 1;
    }
    at += 5;
  }
  return 0;
}

}  // namespace

std::optional<ServedFile> serve_page_file(const AppConfig& config, std::string_view key,
                                          std::span<const EmbeddedFile* const> scripts) {
  const EmbeddedFile* file = find_file(config.page_files, key);
  if (!file) return std::nullopt;
  auto body = plain_content(*file);
  if (!body) return std::nullopt;
  // Only this exact key gets the scripts; every other page file is served as decoded.
  if (key == "/index.html") {
    std::string injected;
    for (const EmbeddedFile* script : scripts) {
      injected += "<script>";
      injected += *plain_content(*script);
      injected += "</script>";
    }
    // With no head tag the scripts go before the first byte of the page.
    body->insert(injection_point(*body), injected);
  }
  // Every page file is UTF-8 text.
  return ServedFile{std::string(file->content_type) + "; charset=utf-8", std::move(*body)};
}

}  // namespace morvek::app
