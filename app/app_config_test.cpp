/*
 * Tests the built configuration. It checks the identity and window values, then that the six page
 * files come in a fixed order, compressed, with the right content types, and decode to exactly the
 * files under src/. It checks that only page keys are served. The index page must get the shell
 * scripts inlined inside its head and ahead of its own scripts, and the policy must end in one
 * digest source per script.
 */
#include "app/app_config.h"

#include <regex>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace morvek::app {
namespace {

std::string source_file(const std::string& name) {
  // Reads the file from the source tree so embedded content can be compared byte for byte.
  return morvek::testing::read_file(std::filesystem::path(MORVEK_SOURCE_DIR) / "src" / name);
}

// Builds the pointer list that served_policy and serve_page_file take, in the order
// embedded_shell_scripts gives.
std::vector<const EmbeddedFile*> injected() {
  std::vector<const EmbeddedFile*> scripts;
  for (const EmbeddedFile& script : embedded_shell_scripts()) scripts.push_back(&script);
  return scripts;
}

TEST(AppConfig, IdentityAndWindow) {
  const auto config = build_app_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->product_name, "Morvek");
  EXPECT_EQ(config->version, "0.1.2");
  EXPECT_EQ(config->window.label, "main");
  EXPECT_EQ(config->window.title, "Morvek");
  EXPECT_EQ(config->window.page, "index.html");
  EXPECT_EQ(std::pair(config->window.width, config->window.height), std::pair(780, 640));
  EXPECT_EQ(std::pair(config->window.min_width, config->window.min_height), std::pair(600, 480));
  EXPECT_TRUE(config->window.centered);
}

TEST(AppConfig, PageFilesCompressedInOrderAndIntact) {
  const auto config = build_app_config();
  ASSERT_TRUE(config);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/main.js", "text/javascript"},
      {"/index.html", "text/html"},
      {"/idiomas.js", "text/javascript"},
      {"/styles.css", "text/css"},
      {"/launches.js", "text/javascript"},
      {"/settings.js", "text/javascript"},
  };
  ASSERT_EQ(config->page_files.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const EmbeddedFile& file = config->page_files[i];
    EXPECT_EQ(file.key, expected[i].first);
    EXPECT_EQ(file.content_type, expected[i].second);
    EXPECT_TRUE(file.compressed);
    // The key without its leading slash is the source name: "/main.js" gives "main.js".
    EXPECT_EQ(plain_content(file), source_file(std::string(file.key.substr(1))));
  }
}

TEST(AppConfig, ServesOnlyPageFilesWithThePolicyAndInjectedScripts) {
  const auto config = build_app_config();
  ASSERT_TRUE(config);
  const auto scripts = injected();
  ASSERT_EQ(scripts.size(), 2u);

  const std::string policy = served_policy(*config, scripts);
  const std::regex digest_source("'sha256-[A-Za-z0-9+/]{43}='");
  const std::string prefix =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "script-src 'self' ";
  ASSERT_TRUE(policy.starts_with(prefix)) << policy;
  const std::string sources = policy.substr(prefix.size());
  // One digest source is 53 characters: a quote, "sha256-" (7), 43 base64 characters, '=' and a
  // quote. Two of them and a space make 107.
  ASSERT_EQ(sources.size(), 53u * 2 + 1);
  EXPECT_TRUE(std::regex_match(sources.substr(0, 53), digest_source));
  // Starts at 54 to skip the first source and the space after it.
  EXPECT_TRUE(std::regex_match(sources.substr(54), digest_source));

  const auto page = serve_page_file(*config, "/index.html", scripts);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  const size_t api = page->body.find(std::string(*plain_content(*scripts[0])));
  // The injected elements are bare "<script>" tags, so this finds the page's own first script.
  const size_t own_script = page->body.find("<script src=");
  ASSERT_NE(api, std::string::npos);
  EXPECT_LT(api, own_script);  // before the page's own scripts
  // Assumes the page's head tag is written exactly "<head>".
  EXPECT_GT(api, page->body.find("<head>"));

  EXPECT_EQ(serve_page_file(*config, "/main.js", scripts)->body, source_file("main.js"));
  // Refused: the root, a name without the leading slash, a path climbing out of src, and a shell
  // script, which is injected but never served by key.
  for (const char* key : {"/", "/other.html", "main.js", "/../CMakeLists.txt", "/shell_api.js"}) {
    EXPECT_FALSE(serve_page_file(*config, key, scripts)) << key;
  }
}

}  // namespace
}  // namespace morvek::app
