/*
 * Compares the embedded asset table with the files on disk and then checks what is derived from
 * it: script hashes, the content security policy and path lookup. expected_sources works out the
 * keys independently of the table, and sha256_source recomputes the hashes with libsodium. The
 * later tests take file contents from the table itself, so they rely on the first test having
 * matched those with the disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "host/assets/asset_table.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Every file the table must hold, by key: the web folder and the page libraries.
std::map<std::string, fs::path> expected_sources() {
  std::map<std::string, fs::path> out;
  const fs::path web = SCRIVLET_WEB_DIR;
  for (auto it = fs::recursive_directory_iterator(web); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().filename().string();
    // Stepping onto a directory marks it to be entered on the next increment. The mark has to be
    // cleared before continue, or the loop would still walk through node_modules and hidden
    // folders.
    if (name.starts_with(".") || (it.depth() == 0 && name == "node_modules")) {
      it.disable_recursion_pending();
      continue;
    }
    // The depth test limits the exclusion to the top level, so a page named package-something in a
    // subfolder is still expected.
    if (it->is_regular_file() && !(it.depth() == 0 && name.starts_with("package")))
      out['/' + it->path().lexically_relative(web).generic_string()] = it->path();
  }
  std::stringstream libraries(SCRIVLET_PAGE_LIBRARIES);
  // The build passes the libraries as key=path pairs joined by bars. Each pair is cut at its first
  // equals sign, so a path may contain another.
  for (std::string item; std::getline(libraries, item, '|');) {
    auto eq = item.find('=');
    out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

const std::string kBasePolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "media-src 'self' mediastream:; connect-src 'self'";

std::vector<std::string> shared_hashes() {
  std::vector<std::string> out;
  // The order of the table's keys carries over to the hashes, and the tests below compare the
  // lists in order.
  for (const std::string& key : host::assets::keys())
    if (key.ends_with(".js")) out.push_back(sha256_source(*host::assets::get(key)));
  return out;
}

TEST(AssetTable, HoldsEveryPageFileAndLibraryUnchanged) {
  auto sources = expected_sources();
  std::vector<std::string> expected_keys;
  for (const auto& [key, _] : sources) expected_keys.push_back(key);
  // A std::map iterates in sorted order, so this demands sorted keys as well as the right ones.
  ASSERT_THAT(host::assets::keys(), ElementsAreArray(expected_keys));
  for (const auto& [key, file] : sources) {
    auto body = host::assets::get(key);
    ASSERT_TRUE(body) << key;
    // Comparing inside EXPECT_TRUE keeps whole files out of the failure message.
    EXPECT_TRUE(*body == read(file)) << key << " differs from " << file;
  }
  // Fixed names guard against a source list that is itself incomplete, for example after a library
  // was dropped from the build setting.
  for (const char* key : {"/htmx.min.js", "/alpine-csp.min.js", "/lucide.js", "/marked.min.js",
                          "/recording-overlay/index.html", "/pages/settings-view.html"})
    EXPECT_TRUE(sources.contains(key)) << key;
}

TEST(AssetTable, ExactKeysOnly) {
  EXPECT_FALSE(host::assets::get("/Index.html"));
  EXPECT_FALSE(host::assets::get("index.html"));
  EXPECT_FALSE(host::assets::get("/package.json"));
  EXPECT_FALSE(host::assets::get("/node_modules/htmx.org/dist/htmx.min.js"));
}

TEST(AssetTable, ScriptHashesAreSharedPlusThePagesOwn) {
  const auto shared = shared_hashes();
  ASSERT_EQ(shared.size(), 8u);  // four libraries, four scripts of ours

  std::string index = *host::assets::get("/index.html");
  // The search matches only a tag without attributes, and 8 is the length of that tag. The hash
  // covers every byte up to the closing tag, white space included.
  auto open = index.rfind("<script>") + 8;
  std::string inline_script = index.substr(open, index.find("</script>", open) - open);
  std::vector<std::string> expected = shared;
  // Repeats are kept, so the index page has 8 shared entries, 8 for scripts with a src and 1 for
  // the inline script, 17 in this order.
  expected.insert(expected.end(), 8, sha256_source(""));  // eight src-only scripts
  expected.push_back(sha256_source(inline_script));
  EXPECT_EQ(host::assets::script_hashes("/index.html"), expected);

  EXPECT_EQ(host::assets::script_hashes("/styles.css"), shared);
  EXPECT_EQ(host::assets::script_hashes("/pages/settings/general.html"), shared);
  EXPECT_EQ(host::assets::script_hashes("/no/such/file"), shared);
  // A digest of 32 bytes takes 44 base64 characters; the opening quote with "sha256-" adds 8 and
  // the closing quote 1.
  for (const std::string& h : host::assets::script_hashes("/recording-overlay/index.html"))
    EXPECT_EQ(h.size(), 53u) << h;
  EXPECT_EQ(host::assets::script_hashes("/recording-overlay/index.html").size(), shared.size() + 2);
}

TEST(AssetTable, PolicyAddsTheHashesToScriptSrcOnly) {
  std::string hashes;
  for (const std::string& h : host::assets::script_hashes("/index.html")) hashes += " " + h;
  std::string expected = kBasePolicy;
  // Inserting before this semicolon puts the hashes at the end of the script-src list, and the
  // other directives stay as they were.
  expected.insert(expected.find("; style-src"), hashes);
  EXPECT_EQ(host::assets::content_security_policy("/index.html"), expected);
}

struct Lookup {
  std::string path;
  bool fragment;
  std::optional<std::string> key;  // nullopt: 404
  std::string mime = "text/html";
};

TEST(AssetTable, ResolveFallsBackForPagesButNotForFragments) {
  const std::vector<Lookup> cases = {
      {"/pages/settings/general.html", true, "/pages/settings/general.html"},
      {"/pages/settings/general", true, "/pages/settings/general.html"},
      {"/recording-overlay", false, "/recording-overlay/index.html"},
      {"/recording-overlay/", true, "/recording-overlay/index.html"},
      {"", false, "/index.html"},
      {"/", true, "/index.html"},
      {"index.html", true, "/index.html"},
      {"/styles.css", true, "/styles.css", "text/css"},
      {"/lucide.js", false, "/lucide.js", "text/javascript"},
      {"/no/such/page", false, "/index.html"},
      {"/Pages/Settings/General.html", false, "/index.html"},
      {"/no/such/page", true, std::nullopt},
      {"/pages/settings/missing.html", true, std::nullopt},
  };
  for (const Lookup& c : cases) {
    auto served = host::assets::resolve(c.path, c.fragment);
    // Has to stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(served.has_value(), c.key.has_value()) << c.path << " fragment=" << c.fragment;
    if (!served) continue;
    EXPECT_EQ(served->key, *c.key) << c.path;
    EXPECT_EQ(served->mime, c.mime) << c.path;
    EXPECT_TRUE(served->body == *host::assets::get(*c.key)) << c.path;
    // The policy belongs to the file that was found, not to the path asked for: an unknown page
    // that falls back to the index is served with the index page's hashes.
    EXPECT_EQ(served->csp, host::assets::content_security_policy(*c.key)) << c.path;
  }
}

}  // namespace
