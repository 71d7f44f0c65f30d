// The task that carries the event bus to the window: each message becomes the window event
// "tarn:" + topic, in publish order.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/ui_events.h"

namespace tarn_lib {

// Hands one event to the window shell; an error means the shell refused it.
using Emitter = std::function<tarn_core::Result<void>(std::string_view event,
                                                      const nlohmann::ordered_json& payload)>;

// Subscribes to the process's bus and forwards until the bus closes or `token` fires.
void ui_event_bridge(const Emitter& emit, const tarn_core::rt::CancellationToken& token);

// The loop itself, on a receiver already subscribed.
void forward_ui_events(tarn_core::ui_events::Receiver rx, const Emitter& emit,
                       const tarn_core::rt::CancellationToken& token);

}  // namespace tarn_lib
