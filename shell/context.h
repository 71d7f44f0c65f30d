// What the application tells the shell about itself, as plain data, once, before any window exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/assets.h"

namespace tarn_shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string description;
  std::string authors;
  std::string package_name;
  std::string identifier;  // reverse-domain
};

struct WindowConfig {
  std::string label = "main";
  std::string start_page = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool center = true;
  bool drag_drop = true;
  uint8_t background[4] = {255, 255, 255, 255};
};

// One granted permission set: the shell commands ("plugin:<facility>|<command>") the page of
// `windows` may call, when it is the locally served page.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> commands;
  bool local_only = true;
};

// Paths and addresses the opener accepts; glob patterns with "*" (one segment) and "**" (any depth).
struct OpenerScope {
  std::vector<std::string> paths;
  std::vector<std::string> urls;
};

struct Context {
  Identity identity;
  WindowConfig window;
  // Patterns of files the page may read through /__asset ("<dir>/**" or "<dir>/*").
  std::vector<std::string> asset_scope;
  Capability capability;
  OpenerScope opener;
  // Sent with the page; empty sends none.
  std::string content_security_policy;
  const AssetTable* assets = nullptr;
  // The window icon, 32 x 32 RGBA.
  std::vector<uint8_t> icon_rgba;
};

}  // namespace tarn_shell
