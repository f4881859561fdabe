// Lets a test see a target's Trace lines, which the program's filter drops, while it lives.
#pragma once

#include <memory>
#include <string_view>

#include "util/log.hpp"

namespace pemrin_core::fakes {

class ScopedTraceLevel {
 public:
  explicit ScopedTraceLevel(std::string_view target) : logger_(util::log::get(target)), level_(logger_->level()) {
    logger_->set_level(spdlog::level::trace);
  }
  ~ScopedTraceLevel() { logger_->set_level(level_); }
  ScopedTraceLevel(const ScopedTraceLevel&) = delete;
  ScopedTraceLevel& operator=(const ScopedTraceLevel&) = delete;

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
};

}  // namespace pemrin_core::fakes
