#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace embed {

struct AssetsOptions {
  std::filesystem::path config;   // app-config.json: the base content security policy
  std::filesystem::path web_dir;  // every file below it becomes an entry (node_modules, package*.json aside)
  std::vector<std::pair<std::string, std::filesystem::path>> libraries;  // extra entries: key, file
  std::filesystem::path out;
};

// Writes the asset table: Brotli-compressed entries with their script hashes.
std::expected<void, std::string> embed_assets(const AssetsOptions& options);

struct ConfigOptions {
  std::filesystem::path config;
  std::filesystem::path resources_dir;  // the icon list is relative to it
  std::filesystem::path out;
};

// Checks app-config.json and writes it with the default window icon decoded to RGBA.
std::expected<void, std::string> embed_config(const ConfigOptions& options);

}  // namespace embed
