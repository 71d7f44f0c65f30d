// The stand-in chat engine installed under a program name of the test's choosing, with its
// switches and a folder where it records what it saw.
#pragma once

#include <filesystem>
#include <fstream>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "support/test_support.h"

namespace tarn_test {

inline std::filesystem::path llama_stand_in() {
  return std::filesystem::path(TARN_SOURCE_DIR) / "tests" / "fakes" / "llama-server";
}

// Writes `program`: it runs the stand-in with `conf` (record set to `record`) as its switches. exec
// keeps the pid, so the recorded pid is the engine's.
inline void install_llama(const std::filesystem::path& program, nlohmann::json conf,
                          const std::filesystem::path& record) {
  std::filesystem::create_directories(record);
  conf["record"] = record.string();
  write_file(program, "#!/bin/sh\nFAKE_LLAMA_SERVER='" + conf.dump() + "' exec /usr/bin/python3 -S '" +
                          llama_stand_in().string() + "' \"$@\"\n");
  ::chmod(program.c_str(), 0755);
}

inline pid_t recorded_pid(const std::filesystem::path& record) {
  const std::string text = read_file(record / "pid");
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// The engine's pid and those of the child and grandchild it started, once both have written theirs.
inline std::vector<pid_t> engine_tree(const std::filesystem::path& record) {
  std::vector<pid_t> pids;
  eventually([&] {
    std::ifstream in(record / "tree");
    std::vector<pid_t> tree;
    for (pid_t p; in >> p;) tree.push_back(p);
    if (tree.size() < 2) return false;
    pids = {recorded_pid(record)};
    pids.insert(pids.end(), tree.begin(), tree.end());
    return true;
  });
  return pids;
}

}  // namespace tarn_test
