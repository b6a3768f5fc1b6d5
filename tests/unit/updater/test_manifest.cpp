/*
 * Feeds manifest texts and signature comments to the updater's parsers and checks the fields read
 * or the exact error. For manifests it covers required, optional and malformed fields; for
 * comments, how the signed version is found. The error texts are compared in full, so rewording
 * one means changing its case here.
 */
#include <gtest/gtest.h>

#include "updater/manifest.hpp"

using updater::parse_manifest;

namespace {

TEST(Manifest, ReadsEveryField) {
  auto manifest = parse_manifest(R"({
    "version": "v0.9.0", "notes": "Faster start", "pub_date": "2024-01-15T09:05:00Z",
    "platforms": {"linux-x86_64": {"url": "https://example.test/a", "signature": "c2ln"},
                  "darwin-aarch64": {"url": "https://example.test/b", "signature": "c2lnMg=="}}})");
  ASSERT_TRUE(manifest) << manifest.error();
  // The leading "v" is accepted on input but isn't part of the version's text.
  EXPECT_EQ(manifest->version.text(), "0.9.0");
  EXPECT_EQ(manifest->notes, "Faster start");
  ASSERT_TRUE(manifest->pub_date);
  EXPECT_EQ(manifest->pub_date->hour, 9);
  ASSERT_EQ(manifest->platforms.size(), 2u);
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").url, "https://example.test/a");
  EXPECT_EQ(manifest->platforms.at("darwin-aarch64").signature, "c2lnMg==");
}

TEST(Manifest, NotesAndDateAreOptional) {
  // A missing key and an explicit null must give the same result. An empty "platforms" object is
  // accepted as well.
  for (const char* text : {R"({"version": "1.0.0", "platforms": {}})",
                           R"({"version": "1.0.0", "notes": null, "pub_date": null, "platforms": {}})"}) {
    auto manifest = parse_manifest(text);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_FALSE(manifest->notes);
    EXPECT_FALSE(manifest->pub_date);
  }
}

TEST(Manifest, RefusesBrokenManifestsWithTheReason) {
  // Each text has a single fault, so the message shows which check refused it. The last two cases
  // place the fault inside one platform entry, which must make the whole manifest fail.
  const std::pair<const char*, const char*> cases[] = {
      {"{", "the update manifest is not valid JSON"},
      {"[]", "invalid update manifest: it is not a JSON object"},
      {R"({"platforms": {}})", "invalid update manifest: \"version\" is missing"},
      {R"({"version": 1, "platforms": {}})", "invalid update manifest: \"version\" is not a text"},
      {R"({"version": "one", "platforms": {}})", "invalid update manifest: invalid version \"one\""},
      {R"({"version": "1.0.0"})", "invalid update manifest: \"platforms\" is missing"},
      {R"({"version": "1.0.0", "pub_date": "yesterday", "platforms": {}})",
       "invalid update manifest: invalid release date \"yesterday\""},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://x"}}})",
       "invalid update manifest: \"signature\" is missing"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": []}})",
       "invalid update manifest: platform \"linux-x86_64\" is not an object"},
  };
  for (auto [text, error] : cases) {
    auto manifest = parse_manifest(text);
    ASSERT_FALSE(manifest) << text;
    EXPECT_EQ(manifest.error(), error) << text;
  }
}

TEST(Manifest, ASignatureNamesTheVersionItWasMadeFor) {
  // Fields may be separated by tabs or by spaces, and the version may stand first or last. A
  // leading "v" is dropped, while pre-release and build parts are kept.
  EXPECT_EQ(updater::signed_version("timestamp:1700000000\tfile:scrivlet\tversion:0.9.0").value().text(), "0.9.0");
  EXPECT_EQ(updater::signed_version("version:v1.2.3-rc.1+build.7 file:scrivlet").value().text(), "1.2.3-rc.1+build.7");
  // "version:" counts only at the start of a field, so "scrivlet-version:0.9.0" names no version.
  // An empty value is an invalid version and not a missing one. Two versions are refused even
  // though both are well formed, since neither can be preferred.
  const std::pair<const char*, const char*> refused[] = {
      {"timestamp:1700000000\tfile:scrivlet", "the update's signature names no version"},
      {"", "the update's signature names no version"},
      {"file:scrivlet-version:0.9.0", "the update's signature names no version"},
      {"version:", "the update's signature names an invalid version \"\""},
      {"version:0.9", "the update's signature names an invalid version \"0.9\""},
      {"version:0.9.0\tversion:0.8.1", "the update's signature names more than one version"},
  };
  for (auto [comment, error] : refused) EXPECT_EQ(updater::signed_version(comment).error(), error) << comment;
}

}  // namespace
