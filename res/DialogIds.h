// The ids of the main dialog's controls and timers, shared by the dialog and the group
// (no Qt here: the group addresses the controls only through these numbers).
#pragma once

namespace vornish::core {

namespace res {

// Control ids. kStaticId marks controls that nothing addresses.
inline constexpr int kStaticId = -1;
inline constexpr int kExitButton = 1;  // also the About box's OK button
inline constexpr int kStatusText = 1000;
inline constexpr int kFreeText = 1001;
inline constexpr int kMessageLine1 = 1002;
inline constexpr int kMessageLine2 = 1003;
inline constexpr int kMessageLine3 = 1005;
inline constexpr int kLineLabel1 = 1004;
inline constexpr int kLineLabel2 = 1006;
inline constexpr int kLineLabel3 = 1007;
// The message lines in the order they are filled (1005, not 1004, is the third).
inline constexpr int kMessageLines[3] = {kMessageLine1, kMessageLine2, kMessageLine3};

// Timer ids: all timers are one-shot and belong to the main dialog.
inline constexpr int kPlacementTimer = 1000;
inline constexpr int kBenchmarkTimer = 1001;
inline constexpr int kExchangeTimer = 1002;

}  // namespace res

}  // namespace vornish::core
