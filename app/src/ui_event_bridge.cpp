/*
 * Forwards each message from the process's event bus to the window as an event named "tarn:" plus
 * the message's name, one at a time in the order received. It stops when the receiver reports
 * closed, cancelled or empty. Messages lost to lag only log a warning.
 */
#include "ui_event_bridge.h"

#include <string>

#include <nlohmann/json.hpp>

#include "tarn_core/logging.h"

namespace tarn_lib {

namespace {
constexpr const char* kLogTarget = "tarn_lib";
constexpr std::string_view kEventPrefix = "tarn:";
}  // namespace

void ui_event_bridge(const Emitter& emit, const tarn_core::rt::CancellationToken& token) {
  forward_ui_events(tarn_core::ui_events::subscribe(), emit, token);
}

void forward_ui_events(tarn_core::ui_events::Receiver rx, const Emitter& emit,
                       const tarn_core::rt::CancellationToken& token) {
  using Kind = tarn_core::ui_events::Received::Kind;
  // A message without a payload is emitted with this default-constructed JSON, a null, so the
  // emitter always gets a reference.
  static const nlohmann::ordered_json kNull;
  // Reused across messages so each event name is rebuilt in the same buffer.
  std::string name;
  for (;;) {
    auto r = rx.recv(token);
    switch (r.kind) {
      case Kind::Message: {
        name.assign(kEventPrefix);
        name += r.event.name;
        const auto& payload = r.event.payload ? *r.event.payload : kNull;
        // A refused emit is the shell's business; the next message goes out as usual.
        try {
          (void)emit(name, payload);
        } catch (...) {
        }
        break;
      }
      case Kind::Lagged:
        TARN_WARN(kLogTarget, "UI event bridge skipped {} events", r.skipped);
        break;
      case Kind::Closed:
      case Kind::Cancelled:
      case Kind::Empty:
        return;
    }
  }
}

}  // namespace tarn_lib
