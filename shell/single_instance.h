// One running copy per user: a later copy hands its arguments to the first over a Unix socket.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"

namespace tarn_shell {

class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;
  // Hands over to a running copy and answers null (the caller ends), or listens for later copies.
  static tarn_core::Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& socket_path,
                                                                   const std::vector<std::string>& args,
                                                                   const std::string& cwd, OnSecond on_second);
  ~SingleInstance();

  struct State;

 private:
  explicit SingleInstance(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace tarn_shell
