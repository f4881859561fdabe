// The logger that the three board procedures share.
#pragma once

#include <memory>

#include "util/log.hpp"

namespace pemrin_core {

inline std::shared_ptr<spdlog::logger> firmware_update_log() { return util::log::get("pemrin_core::firmware_update"); }

}  // namespace pemrin_core
