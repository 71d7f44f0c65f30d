// Whether long-running services are in the middle of work that quitting or installing would cut short.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarn_core/errors.h"

namespace tarn_core {

// A busy service answers with a short lower-case reason without a full stop ("a clip is rendering");
// an idle one with nothing; one that cannot read its own state with an error.
class BusyCheck {
 public:
  virtual ~BusyCheck() = default;
  virtual Result<std::optional<std::string>> busy() = 0;
};

// The ordered list of (name, check) the updater holds. Names need not be unique.
class BusyRegistry {
 public:
  // Appends at the end; an earlier entry of the same name stays.
  void register_check(std::string name, std::shared_ptr<BusyCheck> check);

  // Asks every check in registration order, with no lock held while a check runs, and gives the
  // distinct reasons (exact text, first kept). A check that errs is logged and counts as idle.
  std::vector<std::string> busy_reasons();
  // The same walk, ending at the first reason; nothing when no check gives one.
  std::optional<std::string> first_busy_reason();

 private:
  // Asks the checks in order, with no lock held, until `take` returns false.
  template <class F>
  void walk(F take);

  std::shared_mutex m_;
  std::vector<std::pair<std::string, std::shared_ptr<BusyCheck>>> checks_;
};

}  // namespace tarn_core
